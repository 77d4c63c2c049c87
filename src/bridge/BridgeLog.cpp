#include "bridge/BridgeLog.h"

#include "support/Logger.h"

namespace velka {

void LogRequestField(const std::wstring& method, const std::wstring& action,
                     const std::wstring& field, const std::wstring& value) {
    Logger::Info(method + L" " + action + L" " + field + L" : " + CutForLog(value));
}

void LogReply(const std::wstring& method, const std::wstring& replyText) {
    Logger::Info(method + L" reply: " + CutForLog(replyText));
}

void LogReplyOmitted(const std::wstring& method) {
    Logger::Info(method + L" reply content omitted");
}

void LogStep(const std::wstring& method, const std::wstring& step, const std::wstring& level) {
    Logger::Write(method + step, level);
}

}  // namespace velka
