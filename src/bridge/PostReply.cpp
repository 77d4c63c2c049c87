#include <algorithm>

#include "bridge/BridgeLog.h"
#include "bridge/BridgeRequest.h"

namespace velka {

namespace {

std::string SerializeReply(const nlohmann::json& reply) {
    // nlohmann's object keeps its keys sorted by byte order; strict rejects invalid UTF-8.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

void PostReply(BrowserView& sender, const std::string& method, const nlohmann::json& reply,
               bool mayLog, const std::vector<std::string>& loggedKeys) {
    const std::string text = SerializeReply(reply);
    if (mayLog) {
        LogReply(method, text);
    } else {
        LogReplyOmitted(method);
        for (const auto& key : loggedKeys) {
            LogRequestField(method, kReturned, key, reply.at(key).get<std::string>());
        }
    }
    sender.PostWebMessageAsJson(text);
}

std::string ToSlashPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace velka
