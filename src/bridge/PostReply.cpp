/*
 * Turns a handler's Reply into the message posted to the page: TakeMessage adds the method and the
 * optional status to the members, and PostReply serialises, logs and posts the result.
 */
#include <algorithm>

#include "bridge/BridgeLog.h"
#include "bridge/Reply.h"

namespace velka {

namespace {

std::string SerializeReply(const nlohmann::json& reply) {
    // nlohmann's object keeps its keys sorted by byte order; strict rejects invalid UTF-8.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

const std::vector<std::string>& Reply::StatusKeys() {
    static const std::vector<std::string> keys{"errorCode", "errorMsg"};
    return keys;
}

nlohmann::json Reply::TakeMessage(const std::string& method, const RequestStatus& status) {
    // Moving out of the optional leaves it engaged with a moved-from value, so the reset is what
    // makes Answers() false afterwards.
    nlohmann::json message = std::move(members_).value_or(nlohmann::json::object());
    members_.reset();
    if (withStatus_) {
        message["errorCode"] = std::to_string(status.errorCode);
        message["errorMsg"] = status.errorMsg;
    }
    // Set last, so it overrides any "method" member a handler put in.
    message["method"] = method;
    return message;
}

void PostReply(BrowserView& sender, const std::string& method, Reply reply,
               const RequestStatus& status) {
    if (!reply.Answers()) {
        return;
    }
    const nlohmann::json message = reply.TakeMessage(method, status);
    const std::string text = SerializeReply(message);
    if (reply.MayLog()) {
        LogReply(method, text);
    } else {
        LogReplyOmitted(method);
        // Each logged key must be a string member of the message, or at and get throw.
        for (const auto& key : reply.LoggedKeys()) {
            LogRequestField(method, kReturned, key, message.at(key).get<std::string>());
        }
    }
    sender.PostWebMessageAsJson(text);
}

std::string ToSlashPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace velka
