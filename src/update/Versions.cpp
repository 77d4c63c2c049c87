/*
 * Parses dotted version texts into 32-bit components and compares them. Text that does not parse
 * always compares as older, so it never leads to an update. CompareWithLocalVersion compares with
 * the process-wide local version text.
 */
#include "update/Versions.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>

#include "support/TextEncoding.h"
#include "update/LocalVersion.h"

namespace velka {

namespace {

std::string CleanComponent(const std::string& component) {
    std::string clean = StripBlanks(component);
    // Removes tab, newline, vertical tab, form feed and carriage return anywhere in the component,
    // so "1\n2" becomes "12".
    clean.erase(std::remove_if(clean.begin(), clean.end(),
                               [](char ch) { return ch >= '\t' && ch <= '\r'; }),
                clean.end());
    return clean;
}

}  // namespace

std::vector<int32_t> ParseVersion(const std::string& version) {
    std::vector<int32_t> components;
    std::istringstream parts(version);
    std::string part;
    // getline gives no empty final piece for a trailing dot, so "1.2." gives {1, 2}. "1..2" gives
    // an empty middle piece and therefore an empty result, and "" gives no pieces at all.
    while (std::getline(parts, part, '.')) {
        const std::string digits = CleanComponent(part);
        if (digits.empty()) {
            return {};
        }
        int64_t value = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9') {
                return {};
            }
            value = value * 10 + (ch - '0');
            // Checking after every digit keeps value within 32 bits before the next multiply, so
            // the int64_t cannot overflow. "2147483648" fails at its last digit.
            if (value > std::numeric_limits<int32_t>::max()) {
                return {};
            }
        }
        components.push_back(static_cast<int32_t>(value));
    }
    return components;
}

int CompareVersions(const std::string& a, const std::string& b) {
    const std::vector<int32_t> left = ParseVersion(a);
    const std::vector<int32_t> right = ParseVersion(b);
    // This is -1 even when both sides are invalid, so CompareVersions("x", "x") is -1, not 0.
    if (left.empty() || right.empty()) {
        return -1;
    }
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const int32_t l = i < left.size() ? left[i] : 0;
        const int32_t r = i < right.size() ? right[i] : 0;
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
    return 0;
}

int CompareWithLocalVersion(const std::string& serverVersion) {
    return CompareVersions(serverVersion, LocalVersionText());
}

}  // namespace velka
