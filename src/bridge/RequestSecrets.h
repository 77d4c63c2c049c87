#pragma once

#include <array>
#include <nlohmann/json.hpp>

namespace velka {

// The request members that carry passwords.
inline constexpr std::array<const char*, 4> kSecretMembers{"mima", "oldMima", "newMima", "pfxMima"};

// Wipes the password members of a request body (the bridge does it after every handler).
void WipeSecretMembers(nlohmann::json& body) noexcept;

}  // namespace velka
