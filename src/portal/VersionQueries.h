#pragma once

#include <string>

namespace velka {

struct DeploymentSettings;
class HttpClient;

// What the self-update asks the portal, under its base address. Each throws what the HTTP client
// throws when the portal does not answer.

// The server's version answer, unchanged.
std::string QueryServerVersion(const DeploymentSettings& settings);
// The same on a client the caller keeps (one whose connection to the portal may be open).
std::string QueryServerVersion(const DeploymentSettings& settings, HttpClient& client);

// The address of the new executable, without blanks, tabs and line breaks.
std::string QueryDownloadAddress(const DeploymentSettings& settings);

}  // namespace velka
