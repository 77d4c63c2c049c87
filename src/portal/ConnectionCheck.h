#pragma once

#include <curl/curl.h>

#include <atomic>
#include <string>

namespace velka {

// Asks the portal whether it answers: a GET of base address + "/Velka?VelkaPCCheckConnection=
// true" through the environment's proxy settings, with the server certificate verified against
// the system's store plus trustAnchorPath (may be empty). True exactly when the status is 200;
// any failure to reach the portal is false. Throws std::runtime_error only when the request
// cannot be set up at all. When abandon is given, the check ends as failed soon after it
// becomes true.
bool CheckPortalConnection(const std::string& baseAddress, const std::string& trustAnchorPath,
                           const std::atomic<bool>* abandon = nullptr);

// The same check on a handle the caller keeps (reset first), so that a later request on it can
// reuse the connection and TLS session. When abandon is given, the check ends as failed soon
// after it becomes true.
bool CheckPortalConnection(const std::string& baseAddress, const std::string& trustAnchorPath,
                           CURL* handle, const std::atomic<bool>* abandon = nullptr);

}  // namespace velka
