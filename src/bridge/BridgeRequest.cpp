/*
 * Implements the request's in-place secret read and its log lines, each prefixed with the
 * request's method through the bridge log functions.
 */
#include "bridge/BridgeRequest.h"

#include "bridge/BridgeLog.h"
#include "support/TextEncoding.h"

namespace velka {

const std::string& BridgeRequest::SecretKey(const char* name) const {
    const nlohmann::json& value = body.at(name);
    // For a non-string value, the conversion to std::string runs only to throw nlohmann's type
    // error, so callers see the same exception as from Key.
    if (!value.is_string()) {
        static_cast<void>(value.get<std::string>());  // throws the type error Key throws
    }
    return value.get_ref<const std::string&>();
}

void BridgeRequest::Step(std::string_view text, LogLevel level) const {
    LogStep(method, text, level);
}

void BridgeRequest::Field(std::string_view action, std::string_view field,
                          std::string_view value) const {
    // Checks the value before logging, so a non-UTF-8 value throws and no line is written.
    RequireUtf8(value);
    LogRequestField(method, action, field, value);
}

void BridgeRequest::FieldFromRequest(std::string_view field, std::string_view value) const {
    Field(kFromRequest, field, value);
}

}  // namespace velka
