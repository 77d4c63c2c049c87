/*
 * Serializes bridge replies and posts them to the page that sent the request, logging either the
 * whole reply or only chosen fields. BridgeRequest's helpers build on it: ReplyWithStatus adds the
 * status members, Reply adds "method", and PostReply does the sending.
 */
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
        // When the reply may not be logged, each named key must hold a string member: at throws
        // for a missing key and get throws for a non-string one.
        LogReplyOmitted(methodW);
        for (const auto& key : loggedKeys) {
            LogRequestField(methodW, kReturned, Utf8ToWide(key),
                            Utf8ToWide(reply.at(key).get<std::string>()));
        }
    }
    sender.PostWebMessageAsJson(text);
}

// Turns backslashes into forward slashes, e.g. "a\b\c.p12" becomes "a/b/c.p12".
std::string ToSlashPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::wstring BridgeRequest::MethodW() const {
    return Utf8ToWide(method);
}

void BridgeRequest::Step(const std::wstring& text, const std::wstring& level) const {
    LogStep(MethodW(), text, level);
}

void BridgeRequest::Field(const std::wstring& action, const std::wstring& field,
                          const std::wstring& value) const {
    LogRequestField(MethodW(), action, field, value);
}

void BridgeRequest::FieldFromRequest(const std::wstring& field,
                                     const std::string& utf8Value) const {
    Field(kFromRequest, field, Utf8ToWide(utf8Value));
}

void BridgeRequest::Reply(nlohmann::json members, bool mayLog,
                          const std::vector<std::string>& loggedKeys) const {
    // Set last, so it overwrites any "method" member the caller put in.
    members["method"] = method;
    PostReply(sender, method, members, mayLog, loggedKeys);
}

void BridgeRequest::ReplyWithStatus(nlohmann::json members, bool mayLog,
                                    const std::vector<std::string>& loggedKeys) const {
    // The code travels as decimal text, e.g. 0 becomes "0"; the message is converted from Big5 to
    // UTF-8.
    members["errorCode"] = std::to_string(util.errorCode);
    members["errorMsg"] = Big5ToUtf8(util.errorMsg);
    Reply(std::move(members), mayLog, loggedKeys);
}

}  // namespace velka
