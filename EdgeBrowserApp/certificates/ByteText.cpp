/*
 * Turns byte sequences into hexadecimal or Base64 text; the string_view overloads read each
 * character as an unsigned byte and hand over to the span versions.
 */
#include "certificates/ByteText.h"

#include <openssl/evp.h>

#include <algorithm>

namespace velka {

namespace {

std::span<const unsigned char> AsBytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Each byte yields two digits, high nibble first, so 0x3c gives "3c" or "3C" and the result is
// twice the input length.
std::string HexText(std::span<const unsigned char> bytes, const char* digits) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

}  // namespace

std::string HexLower(std::span<const unsigned char> bytes) {
    return HexText(bytes, "0123456789abcdef");
}

std::string HexUpper(std::span<const unsigned char> bytes) {
    return HexText(bytes, "0123456789ABCDEF");
}

std::string HexLower(std::string_view bytes) {
    return HexLower(AsBytes(bytes));
}

std::string Base64Encode(std::span<const unsigned char> bytes) {
    std::string text;
    // EVP_EncodeBlock takes an int length; encode in whole 3-byte groups so the pieces join.
    constexpr size_t kChunk = 3 * (1u << 20);
    // Four characters per started 3-byte group: 4 bytes reserve 8, the last group padded with
    // "==". Empty input skips the loop and returns "".
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const size_t length = std::min(kChunk, bytes.size() - offset);
        const size_t start = text.size();
        text.resize(start + (length + 2) / 3 * 4 + 1);  // room for the terminating zero
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start),
                                            bytes.data() + offset, static_cast<int>(length));
        // Trims back to the count EVP_EncodeBlock reports, dropping the terminating zero it wrote.
        text.resize(start + static_cast<size_t>(written));
    }
    return text;
}

std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(AsBytes(bytes));
}

}  // namespace velka
