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

namespace {

bool IsDigit(wchar_t ch) {
    return ch >= L'0' && ch <= L'9';
}

// Whether the ten characters at text[at] have the shape [A-Z][12]\d{8}.
bool HasIdShape(const std::wstring& text, size_t at) {
    if (text[at] < L'A' || text[at] > L'Z' || (text[at + 1] != L'1' && text[at + 1] != L'2')) {
        return false;
    }
    for (size_t i = at + 2; i < at + 10; ++i) {
        if (!IsDigit(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The search of the pattern [A-Z][12]\d{8} written out (every line of the log passes here):
// leftmost matches, each search starting where the previous match ended, so a match with a
// wrong check digit is skipped whole.
std::wstring RedactForLog(const std::wstring& message) {
    std::wstring result = message;
    size_t at = 0;
    while (at + 10 <= message.size()) {
        if (!HasIdShape(message, at)) {
            ++at;
            continue;
        }
        if (IsValidNationalId(message.substr(at, 10))) {
            result.replace(at + 4, 3, L"***");
        }
        at += 10;
    }
    return result;
}

}  // namespace velka
