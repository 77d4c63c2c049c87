#pragma once

#include <string>

namespace velka {

struct DeploymentSettings;

// Portal origin followed by "/VelkaV2": the root of every address the client asks for.
std::string PortalBaseAddress(const DeploymentSettings& settings);

// The address with which the embedded browser opens the portal: the blank-free base address,
// "/Velka" and the fixed query that carries the business number, the verify number and the
// identify number (made with hash key 2; empty when its digest failed).
std::string EntryAddress(const std::string& baseAddress, const std::string& businessNo,
                         const std::string& verifyNo, const std::string& identifyNo);

}  // namespace velka
