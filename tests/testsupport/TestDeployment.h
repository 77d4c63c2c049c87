#pragma once

#include <string>

#include "settings/DeploymentSettings.h"

namespace velka::test {

inline constexpr const char* kTestHashKey1 = "0123456789ABCDEF0123456789ABCDEF0";
inline constexpr const char* kTestHashKey2 = "FEDCBA9876543210FEDCBA9876543210F";
inline constexpr const char* kTestBusinessNo = "12345678";

// Writes velkapc.conf with the test business number and hash keys, the update trust anchor
// ("update-ca.pem") and, when portalCaPem is not empty, the portal trust anchor
// ("portal-ca.pem") into folder, and returns the settings read back from it.
DeploymentSettings WriteTestDeployment(const std::string& folder, const std::string& portalOrigin,
                                       const std::string& portalCaPem,
                                       const std::string& updateCaPem);

}  // namespace velka::test
