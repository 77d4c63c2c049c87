#pragma once

#include <string_view>

#include "support/Logger.h"

namespace velka {

// Action words of field lines.
inline constexpr const char* kFromRequest = "從接收訊息取得";
inline constexpr const char* kGenerated = "產生";
inline constexpr const char* kReturned = "回傳";

// "<method> <action> <field> : <value>" at INFO, the value cut for the log. Never pass a password
// here.
void LogRequestField(std::string_view method, std::string_view action, std::string_view field,
                     std::string_view value);

// "<method> reply: <json>" at INFO, the reply cut for the log.
void LogReply(std::string_view method, std::string_view replyText);

// "<method> reply content omitted" at INFO.
void LogReplyOmitted(std::string_view method);

// "<method><step>" at the given level; every step text begins with a blank.
void LogStep(std::string_view method, std::string_view step, LogLevel level = LogLevel::Info);

}  // namespace velka
