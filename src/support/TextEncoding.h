#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velka {

// Text inside the client is UTF-8 in std::string. Other encodings exist only at the edges that
// need their bytes: Big5 (the path DelData removes), the UTF-16LE bytes a digest is taken of
// (the identify number), and Qt's own strings in the shell.
//
// Failures throw TextConversionError (support/FatalError.h) with the conversion's text: "bad
// conversion" for malformed UTF-8, "iconv_open failed" and "iconv conversion failed" for Big5.

namespace utf8 {

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
inline size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// The code point of the well-formed sequence at the start of bytes (no overlong form, no
// surrogate, nothing beyond U+10FFFF) and its length; length 0 when none starts there.
inline size_t Decode(std::string_view bytes, uint32_t& codePoint) {
    static constexpr uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t length = bytes.empty() ? 0 : SequenceLength(data[0]);
    if (length == 0 || length > bytes.size()) {
        return 0;
    }
    codePoint = data[0] & kLeadMask[length];
    for (size_t i = 1; i < length; ++i) {
        if ((data[i] & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (data[i] & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint >= kSmallest[length] && codePoint <= 0x10FFFF && !surrogate ? length : 0;
}

}  // namespace utf8

// The one UTF-8 decoder. Walks the text: each well-formed sequence's code point goes to
// codePoint (with its offset), each byte that starts none to invalid (with its offset, which
// may throw); the walk goes on after it.
template <typename CodePoint, typename Invalid>
void DecodeUtf8(std::string_view text, CodePoint codePoint, Invalid invalid) {
    size_t at = 0;
    while (at < text.size()) {
        uint32_t decoded = 0;
        const size_t length = utf8::Decode(text.substr(at), decoded);
        if (length != 0) {
            codePoint(decoded, at);
            at += length;
        } else {
            invalid(at);
            ++at;  // skip the offending byte and resynchronise on the next one
        }
    }
}

// Whether the text is well-formed UTF-8.
bool IsUtf8(std::string_view text);

// Throws TextConversionError("bad conversion") unless the text is well-formed UTF-8.
void RequireUtf8(std::string_view text);

// Outside bytes (a path, a server answer, a library's message) for a message or a log line: the
// text itself when it is UTF-8, otherwise every byte as the character of that value (Latin-1),
// so that the message never fails.
std::string Utf8OrLatin1(std::string_view bytes);

// Big5 (code page 950) and UTF-8, through iconv.
std::string Big5ToUtf8(const std::string& big5);
std::string Utf8ToBig5(const std::string& utf8);

// UTF-16LE bytes of UTF-8 text, decoded leniently without iconv (whose buffers would keep copies of
// secrets that nobody can wipe): a leading byte-order mark is dropped (when
// more follows it), stray continuation bytes and malformed or truncated sequences are skipped,
// code points above U+FFFF become surrogate pairs.
std::string Utf8ToUtf16LeBytesLenient(const std::string& utf8);

// Every character upper-cased as the C library does in the "C" locale (ASCII letters only).
std::string ToUpperText(const std::string& text);

// Removes ordinary spaces and the ideographic space U+3000: StripBlanks reads the text as Big5
// (where U+3000 is the pair A1 40), StripUtf8Blanks as UTF-8.
std::string StripBlanks(const std::string& big5);
std::string StripUtf8Blanks(const std::string& text);

}  // namespace velka
