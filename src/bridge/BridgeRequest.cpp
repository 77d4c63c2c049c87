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

void BridgeRequest::Step(std::string_view text, LogLevel level) const {
    LogStep(method, text, level);
}

void BridgeRequest::Field(std::string_view action, std::string_view field,
                          std::string_view value) const {
    RequireUtf8(value);
    LogRequestField(method, action, field, value);
}

void BridgeRequest::FieldFromRequest(std::string_view field, std::string_view value) const {
    Field(kFromRequest, field, value);
}

void BridgeRequest::Reply(nlohmann::json members, bool mayLog,
                          const std::vector<std::string>& loggedKeys) const {
    members["method"] = method;
    PostReply(sender, method, members, mayLog, loggedKeys);
}

void BridgeRequest::ReplyWithStatus(nlohmann::json members, bool mayLog,
                                    const std::vector<std::string>& loggedKeys) const {
    members["errorCode"] = std::to_string(status.errorCode);
    members["errorMsg"] = status.errorMsg;
    Reply(std::move(members), mayLog, loggedKeys);
}

}  // namespace velka
