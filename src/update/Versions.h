#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velka {

// The components of a version text such as "1.0.2.20251105": blanks and control characters
// inside a component are ignored, each must be decimal digits within 32 bits, a final "." adds
// nothing. Empty when the text is not a version.
std::vector<int32_t> ParseVersion(const std::string& version);

// -1, 0 or 1 as a is older than, equal to or newer than b; missing components count as 0.
// -1 when either is not a version, so that nothing invalid ever leads to an update.
int CompareVersions(const std::string& a, const std::string& b);

// CompareVersions of the server's version with the process-wide local version.
int CompareWithLocalVersion(const std::string& serverVersion);

}  // namespace velka
