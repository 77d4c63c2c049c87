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

bool LooksLikeNationalId(std::wstring_view text) {
    if (text.size() < kNationalIdLength || text[0] < L'A' || text[0] > L'Z' ||
        (text[1] != L'1' && text[1] != L'2')) {
        return false;
    }
    for (size_t i = 2; i < kNationalIdLength; ++i) {
        if (text[i] < L'0' || text[i] > L'9') {
            return false;
        }
    }
    return true;
}

std::wstring RedactForLog(const std::wstring& message) {
    // A scan for "[A-Z][12]\d{8}", leftmost first and never overlapping: linear in the message,
    // which may hold anything the page sent.
    std::wstring result = message;
    size_t at = 0;
    while (at < message.size()) {
        if (!LooksLikeNationalId(std::wstring_view(message).substr(at))) {
            ++at;
            continue;
        }
        if (IsValidNationalId(message.substr(at, kNationalIdLength))) {
            result.replace(at + 4, 3, L"***");
        }
        at += kNationalIdLength;
    }
    return result;
}

}  // namespace velka
