/*
 * Converts bytes to and from hex and Base64 text. Hex output goes through one helper that takes
 * the digit alphabet, and hex input is decoded pair by pair. Base64 encoding hands whole 3-byte
 * groups to OpenSSL's EVP_EncodeBlock, while decoding is done by hand so that stray characters can
 * be skipped.
 */
#include "support/ByteText.h"

#include <openssl/evp.h>

#include <algorithm>

namespace velka {

namespace {

std::span<const unsigned char> AsBytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// digits must hold at least 16 characters; each byte gives its high nibble first, e.g. 0x3c gives
// "3c".
std::string HexText(std::span<const unsigned char> bytes, const char* digits) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Empty input gives an empty vector, not nothing. An odd last digit stands alone: "abc" gives
// 0xab, then 0x0c.
std::optional<std::vector<unsigned char>> HexDecode(std::string_view hex) {
    std::vector<unsigned char> bytes;
    bytes.reserve((hex.size() + 1) / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int value = HexDigitValue(hex[i]);
        if (i + 1 < hex.size()) {
            const int low = HexDigitValue(hex[i + 1]);
            // A bad low digit marks the whole pair invalid even when the high digit was good.
            value = low < 0 ? -1 : value * 16 + low;
        }
        if (value < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return bytes;
}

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
    text.reserve((bytes.size() + 2) / 3 * 4);
    // 3 MiB chunks encode to exactly 4 MiB of text with no padding, so only the last piece can end
    // in "=".
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const size_t length = std::min(kChunk, bytes.size() - offset);
        const size_t start = text.size();
        // EVP_EncodeBlock writes (length + 2) / 3 * 4 characters plus a zero; resizing to written
        // then drops that zero.
        text.resize(start + (length + 2) / 3 * 4 + 1);  // room for the terminating zero
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start),
                                            bytes.data() + offset, static_cast<int>(length));
        text.resize(start + static_cast<size_t>(written));
    }
    return text;
}

std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(AsBytes(bytes));
}

std::optional<std::vector<unsigned char>> Base64Decode(const std::string& text) {
    // Decoded bytes cannot outnumber the input characters, so the text's size bounds the output.
    const size_t capacity = text.size();
    std::vector<unsigned char> out;
    out.reserve(capacity);
    bool failed = false;

    auto symbolValue = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };

    size_t pos = 0;
    // A zero character ends the decoding, just as the end of the string does.
    while (!failed && pos < text.size() && text[pos] != '\0') {
        unsigned int bits = 0;
        int symbols = 0;
        // Characters that are not Base64 symbols, padding "=" and line breaks included, are
        // skipped without being counted.
        while (symbols < 4 && pos < text.size()) {
            int value = symbolValue(static_cast<unsigned char>(text[pos++]));
            if (value < 0) {
                continue;
            }
            bits = (bits << 6) | static_cast<unsigned int>(value);
            ++symbols;
        }
        // Four symbols give 3 bytes, three give 2, two give 1, one gives none. E.g. "TWE=": T, W,
        // E carry 18 bits, and shifted left by 6 they read 0x4D 0x61, "Ma".
        const size_t groupBytes = static_cast<size_t>(symbols) * 6 / 8;
        if (out.size() + groupBytes > capacity) {
            failed = true;
            break;
        }
        // Left-align the collected bits in 24 bits and take the leading bytes.
        bits <<= 6 * (4 - symbols);
        for (size_t i = 0; i < groupBytes; ++i) {
            // Byte i comes from bits 23 - 8i down to 16 - 8i of the left-aligned 24.
            out.push_back(static_cast<unsigned char>((bits >> (16 - 8 * i)) & 0xFF));
        }
    }

    // Text with no decodable symbols at all yields nothing.
    if (failed || out.empty()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace velka
