#pragma once

#include <string>

namespace velka {

// Action words of field lines.
inline constexpr const wchar_t* kFromRequest = L"從接收訊息取得";
inline constexpr const wchar_t* kGenerated = L"產生";
inline constexpr const wchar_t* kReturned = L"回傳";

// "<method> <action> <field> : <value>" at INFO. Never pass a password here.
void LogRequestField(const std::wstring& method, const std::wstring& action,
                     const std::wstring& field, const std::wstring& value);

// "<method> reply: <json>" at INFO.
void LogReply(const std::wstring& method, const std::wstring& replyText);

// "<method> reply content omitted" at INFO.
void LogReplyOmitted(const std::wstring& method);

// "<method><step>" at the given level; every step text begins with a blank.
void LogStep(const std::wstring& method, const std::wstring& step,
             const std::wstring& level = L"INFO");

}  // namespace velka
