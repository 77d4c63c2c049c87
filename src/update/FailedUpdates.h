#pragma once

#include <string>

namespace velka {

// A version whose new executable failed its start check, remembered per user beside the log
// (velkapc.failed-update), so that the update does not try it again at every start. It stays
// remembered until the portal announces a different version.

// The file that remembers it; empty while there is no log.
std::string FailedUpdateFile();

// Remembers the version the portal announced for the build that failed. Logs when it cannot.
void RememberFailedUpdate(const std::string& announcedVersion);

// True when the announced version is the one remembered. A valid announcement of a different
// version forgets the remembered one.
bool IsRememberedFailedUpdate(const std::string& announcedVersion);

}  // namespace velka
