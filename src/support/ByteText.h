#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velka {

// Two lower-case hex digits per byte, no separators.
std::string HexLower(std::span<const unsigned char> bytes);
std::string HexLower(std::string_view bytes);

// Two upper-case hex digits per byte, high nibble first, no separators.
std::string HexUpper(std::span<const unsigned char> bytes);

// Pairs of hex digits (either case) to bytes, high nibble first; a lone last digit makes a byte
// of its own. Nothing when a character is not a hex digit.
std::optional<std::vector<unsigned char>> HexDecode(std::string_view hex);

// Standard Base64 (RFC 4648 alphabet, "=" padding), no line breaks; empty input gives "".
std::string Base64Encode(std::span<const unsigned char> bytes);
std::string Base64Encode(std::string_view bytes);

// Lenient decoder for certificate files sent by the page: skips anything that is not a Base64
// symbol. Nothing when the text decodes to no bytes or to more than it could hold.
std::optional<std::vector<unsigned char>> Base64Decode(const std::string& text);

}  // namespace velka
