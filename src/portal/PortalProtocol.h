#pragma once

#include "settings/DeploymentSettings.h"

namespace velka {

// The fixed values of the portal's protocol that the identify numbers and the entry address
// carry.
inline constexpr const char* kApiVersion = "1.0";
inline constexpr const char* kRaFunction = "VelkaPFX";

// The numbers by which the portal knows the two hash keys.
inline constexpr const char* kHashKey1No = "1";
inline constexpr const char* kHashKey2No = "2";

// A hash key together with the number by which the portal knows it.
struct NumberedHashKey {
    const char* number;
    const SecretText& key;
};

inline NumberedHashKey HashKey1(const DeploymentSettings& settings) {
    return {kHashKey1No, settings.hashKey1};
}

inline NumberedHashKey HashKey2(const DeploymentSettings& settings) {
    return {kHashKey2No, settings.hashKey2};
}

}  // namespace velka
