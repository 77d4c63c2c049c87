#include <string>

#include "support/Logger.h"

namespace velka {

namespace {

// Letter values in check-digit order: A is 10, and X, Y, W, Z, I, O come last.
constexpr std::string_view kLetterOrder = "ABCDEFGHJKLMNPQRSTUVXYWZIO";

}  // namespace

bool IsValidNationalId(std::string_view candidate) {
    if (candidate.size() != 10) {
        return false;
    }
    const size_t index = kLetterOrder.find(candidate[0]);
    if (index == std::string_view::npos) {
        return false;
    }
    for (size_t i = 1; i < 10; ++i) {
        if (candidate[i] < '0' || candidate[i] > '9') {
            return false;
        }
    }
    const int value = static_cast<int>(index) + 10;
    int sum = (value / 10) + (value % 10) * 9;
    for (int i = 1; i <= 8; ++i) {
        sum += (candidate[i] - '0') * (9 - i);
    }
    sum += candidate[9] - '0';
    return sum % 10 == 0;
}

bool LooksLikeNationalId(std::string_view text) {
    if (text.size() < kNationalIdLength || text[0] < 'A' || text[0] > 'Z' ||
        (text[1] != '1' && text[1] != '2')) {
        return false;
    }
    for (size_t i = 2; i < kNationalIdLength; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

std::string RedactForLog(std::string message) {
    // A scan for "[A-Z][12]\d{8}", leftmost first and never overlapping: linear in the message,
    // which may hold anything the page sent. The mask has the length of what it replaces, so the
    // scan may run over the text it masks.
    size_t at = 0;
    while (at < message.size()) {
        const std::string_view rest = std::string_view(message).substr(at);
        if (!LooksLikeNationalId(rest)) {
            ++at;
            continue;
        }
        if (IsValidNationalId(rest.substr(0, kNationalIdLength))) {
            message.replace(at + 4, 3, "***");
        }
        at += kNationalIdLength;
    }
    return message;
}

}  // namespace velka
