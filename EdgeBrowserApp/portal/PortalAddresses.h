#pragma once

#include <string>

namespace velka {

class BrowserView;
struct DeploymentSettings;

// Portal origin followed by "/VelkaV2": the root of every address the client asks for.
std::wstring PortalBaseAddress(const DeploymentSettings& settings);

// The address with which the embedded browser opens the portal: the blank-free base address,
// "/Velka" and the fixed query that carries the business number, the verify number and the
// identify number (empty when its digest failed).
std::wstring EntryAddress(const std::wstring& baseAddress, const std::string& businessNo,
                          const std::string& verifyNo, const std::wstring& identifyNo);

// Opens the portal's entry page in the browser with a fresh verify number and identify number.
// Returns what the browser's navigate returns. Throws std::runtime_error when the random source
// fails.
bool NavigateToPortalEntry(const DeploymentSettings& settings, BrowserView& view);

}  // namespace velka
