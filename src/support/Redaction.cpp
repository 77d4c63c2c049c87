#include <regex>
#include <string>

#include "support/Logger.h"

namespace velka {

namespace {

// Letter values in check-digit order: A is 10, and X, Y, W, Z, I, O come last.
constexpr std::wstring_view kLetterOrder = L"ABCDEFGHJKLMNPQRSTUVXYWZIO";

}  // namespace

bool IsValidNationalId(const std::wstring& candidate) {
    if (candidate.size() != 10) {
        return false;
    }
    const size_t index = kLetterOrder.find(candidate[0]);
    if (index == std::wstring_view::npos) {
        return false;
    }
    for (size_t i = 1; i < 10; ++i) {
        if (candidate[i] < L'0' || candidate[i] > L'9') {
            return false;
        }
    }
    const int value = static_cast<int>(index) + 10;
    int sum = (value / 10) + (value % 10) * 9;
    for (int i = 1; i <= 8; ++i) {
        sum += (candidate[i] - L'0') * (9 - i);
    }
    sum += candidate[9] - L'0';
    return sum % 10 == 0;
}

std::wstring RedactForLog(const std::wstring& message) {
    static const std::wregex pattern(L"[A-Z][12]\\d{8}", std::regex::ECMAScript);
    std::wstring result = message;
    for (auto it = std::wsregex_iterator(message.begin(), message.end(), pattern);
         it != std::wsregex_iterator(); ++it) {
        const auto& match = *it;
        if (IsValidNationalId(match.str())) {
            result.replace(static_cast<size_t>(match.position()) + 4, 3, L"***");
        }
    }
    return result;
}

}  // namespace velka
