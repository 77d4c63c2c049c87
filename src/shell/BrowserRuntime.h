#pragma once

#include <string>

namespace velka {

// The oldest browser engine the portal page is written for.
inline constexpr const char* kMinimumBrowserVersion = "86.0.622.22";

// The helper process the browser engine runs its pages in.
inline constexpr const char* kBrowserProcessName = "QtWebEngineProcess";

// True when the dotted version is at least the minimum, compared number by number (a missing
// number counts as 0). Text that is not a dotted version is never enough.
bool VersionAtLeast(const std::string& version, const std::string& minimum);

// The browser engine is usable: it reports a recent enough engine version and its helper
// process binary exists.
bool IsBrowserRuntimeInstalled();

// True when a process of the current user whose executable is called name runs (letter case
// ignored), found through /proc.
bool IsProcessOfUserRunning(const std::string& name);

}  // namespace velka
