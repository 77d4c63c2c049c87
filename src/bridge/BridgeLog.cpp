/*
 * Builds each bridge log line by joining its pieces into one string and passes it to the logger.
 * Field values and reply texts are cut by CutForLog first.
 */
#include "bridge/BridgeLog.h"

#include <string>

namespace velka {

namespace {

std::string Joined(std::initializer_list<std::string_view> parts) {
    // Sums the piece sizes first so the line is reserved once and the appends below do not
    // reallocate.
    size_t size = 0;
    for (const std::string_view part : parts) {
        size += part.size();
    }
    std::string line;
    line.reserve(size);
    for (const std::string_view part : parts) {
        line += part;
    }
    return line;
}

}  // namespace

void LogRequestField(std::string_view method, std::string_view action, std::string_view field,
                     std::string_view value) {
    Logger::Info(Joined({method, " ", action, " ", field, " : ", CutForLog(value)}));
}

void LogReply(std::string_view method, std::string_view replyText) {
    Logger::Info(Joined({method, " reply: ", CutForLog(replyText)}));
}

void LogReplyOmitted(std::string_view method) {
    Logger::Info(Joined({method, " reply content omitted"}));
}

void LogStep(std::string_view method, std::string_view step, LogLevel level) {
    Logger::Write(Joined({method, step}), level);
}

}  // namespace velka
