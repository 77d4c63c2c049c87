#include <algorithm>

#include "bridge/BridgeLog.h"
#include "bridge/BridgeRequest.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

std::string SerializeReply(const nlohmann::json& reply) {
    // nlohmann's object keeps its keys sorted by byte order; strict rejects invalid UTF-8.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

void PostReply(BrowserView& sender, const std::string& method, const nlohmann::json& reply,
               bool mayLog, const std::vector<std::string>& loggedKeys) {
    const std::wstring text = Utf8ToWideIconv(SerializeReply(reply));
    const std::wstring methodW = Utf8ToWide(method);
    if (mayLog) {
        LogReply(methodW, text);
    } else {
        LogReplyOmitted(methodW);
        for (const auto& key : loggedKeys) {
            LogRequestField(methodW, kReturned, Utf8ToWide(key),
                            Utf8ToWide(reply.at(key).get<std::string>()));
        }
    }
    sender.PostWebMessageAsJson(text);
}

std::string ToSlashPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace velka
