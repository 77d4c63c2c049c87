#include "bridge/BridgeRequest.h"

#include "bridge/BridgeLog.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"

namespace velka {

const std::string& BridgeRequest::SecretKey(const char* name) const {
    const nlohmann::json& value = body.at(name);
    if (!value.is_string()) {
        static_cast<void>(value.get<std::string>());  // throws the type error Key throws
    }
    return value.get_ref<const std::string&>();
}

void WipeSecretMembers(nlohmann::json& body) noexcept {
    if (!body.is_object()) {
        return;
    }
    for (const char* name : kSecretMembers) {
        const auto found = body.find(name);
        if (found != body.end() && found->is_string()) {
            WipeSecret(found->get_ref<std::string&>());
        }
    }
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
    members["method"] = method;
    PostReply(sender, method, members, mayLog, loggedKeys);
}

void BridgeRequest::ReplyWithStatus(nlohmann::json members, bool mayLog,
                                    const std::vector<std::string>& loggedKeys) const {
    members["errorCode"] = std::to_string(status.errorCode);
    members["errorMsg"] = Big5ToUtf8(status.errorMsg);
    Reply(std::move(members), mayLog, loggedKeys);
}

}  // namespace velka
