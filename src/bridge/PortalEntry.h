#pragma once

namespace velka {

class BrowserView;
struct DeploymentSettings;

// Opens the portal's entry page in the browser with a fresh verify number and identify number.
// Returns what the browser's navigate returns. Throws std::runtime_error when the random source
// fails.
bool NavigateToPortalEntry(const DeploymentSettings& settings, BrowserView& view);

}  // namespace velka
