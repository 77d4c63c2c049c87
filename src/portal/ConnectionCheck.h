#pragma once

#include <string>

namespace velka {

// Asks the portal whether it answers: a GET of base address + "/Velka?VelkaPCCheckConnection=
// true" through the environment's proxy settings, with the server certificate verified against
// the system's store plus trustAnchorPath (may be empty). True exactly when the status is 200;
// any failure to reach the portal is false. Throws std::runtime_error only when the request
// cannot be set up at all.
bool CheckPortalConnection(const std::wstring& baseAddress, const std::string& trustAnchorPath);

}  // namespace velka
