/*
 * Converts text between UTF-8, Latin-1 bytes, Big5 and UTF-16LE, and removes blanks or upper-cases
 * letters. Big5 goes through iconv: ConvertBytes runs one whole conversion into a growing buffer
 * and reports the kind of failure, and IconvOrThrow turns that kind into a TextConversionError.
 * UTF-8 checks rest on utf8::Decode with a fast path over ASCII, and the UTF-16LE conversion uses
 * DecodeUtf8 and ForEachUtf16Unit without iconv.
 */
#include "support/TextEncoding.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <memory>

#include "support/FatalError.h"

namespace velka {

namespace {

constexpr const char* kBadConversion = "bad conversion";

// Hands the UTF-16 code units of a code point to unit, high surrogate first.
template <typename Unit>
void ForEachUtf16Unit(uint32_t codePoint, Unit unit) {
    if (codePoint < 0x10000) {
        unit(codePoint);
        return;
    }
    // Above U+FFFF the remainder is split ten bits each: U+1F600 becomes 0xF600, giving
    // 0xD800|0x3D = D83D and then 0xDC00|0x200 = DE00.
    codePoint -= 0x10000;
    unit(0xD800 | (codePoint >> 10));
    unit(0xDC00 | (codePoint & 0x3FF));
}

// Picks 1 to 4 bytes by the code point's range: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
// Utf8OrLatin1 passes byte values only, so it reaches just the first two branches.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

struct IconvCloser {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvPtr = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

enum class IconvFailure { Open, Convert };

// Runs one whole-input conversion. The output grows on demand, so nothing is ever cut.
// Returns false with the failure kind instead of throwing, so each caller picks its own texts.
bool ConvertBytes(const char* to, const char* from, const void* input, size_t inputBytes,
                  std::string& output, IconvFailure& failure) {
    output.clear();
    // Empty input returns true at once, without opening iconv, so the encoding names are not
    // checked then.
    if (inputBytes == 0) {
        return true;
    }
    iconv_t raw = iconv_open(to, from);
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        failure = IconvFailure::Open;
        return false;
    }
    IconvPtr cd(raw);

    // iconv advances a non-const char pointer, so the input is copied into a buffer of its own.
    std::string in(static_cast<const char*>(input), inputBytes);
    char* inPtr = in.data();
    size_t inLeft = in.size();
    // First guess of four output bytes per input byte plus 8: 10 input bytes give 48.
    output.resize(inputBytes * 4 + 8);
    size_t produced = 0;
    for (;;) {
        char* outPtr = output.data() + produced;
        size_t outLeft = output.size() - produced;
        size_t rc = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
        produced = output.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) {
            break;
        }
        // E2BIG only means the output is full; inPtr has already moved past what was converted,
        // and produced was recomputed above, so the doubled buffer resumes where the last call
        // stopped. Any other errno ends with Convert.
        if (errno == E2BIG) {
            output.resize(output.size() * 2);
            continue;
        }
        failure = IconvFailure::Convert;
        return false;
    }
    // Flush any shift state (none of our encodings has one, but it is cheap to be correct).
    char* outPtr = output.data() + produced;
    size_t outLeft = output.size() - produced;
    if (iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        failure = IconvFailure::Convert;
        return false;
    }
    produced = output.size() - outLeft;
    output.resize(produced);
    return true;
}

std::string IconvOrThrow(const char* to, const char* from, const std::string& input) {
    std::string out;
    IconvFailure failure{};
    if (!ConvertBytes(to, from, input.data(), input.size(), out, failure)) {
        throw TextConversionError(failure == IconvFailure::Open ? "iconv_open failed"
                                                                : "iconv conversion failed");
    }
    return out;
}

}  // namespace

bool IsUtf8(std::string_view text) {
    // ASCII runs, the bulk of every log line and reply, skip the decoder.
    size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        uint32_t ignored = 0;
        const size_t length = utf8::Decode(text.substr(at), ignored);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

void RequireUtf8(std::string_view text) {
    if (!IsUtf8(text)) {
        throw TextConversionError(kBadConversion);
    }
}

// Invalid text is reinterpreted whole, not just its bad bytes: every byte becomes the code point
// of its value, so 0xE9 becomes C3 A9, at most two bytes each as reserved.
std::string Utf8OrLatin1(std::string_view bytes) {
    if (IsUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string latin1;
    latin1.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        AppendUtf8(latin1, static_cast<unsigned char>(byte));
    }
    return latin1;
}

std::string Big5ToUtf8(const std::string& big5) {
    return IconvOrThrow("UTF-8", "BIG5", big5);
}

std::string Utf8ToBig5(const std::string& utf8) {
    return IconvOrThrow("BIG5", "UTF-8", utf8);
}

std::string Utf8ToUtf16LeBytesLenient(const std::string& utf8) {
    std::string_view text = utf8;
    // The mark is dropped only when a byte follows it; text of just those three bytes is encoded
    // as U+FEFF.
    if (text.size() > 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // Sized once (no character takes more than twice its UTF-8 bytes), so that no reallocation
    // leaves a copy of a secret behind.
    std::string out;
    out.reserve(utf8.size() * 2);
    // Each unit is written low byte first, so U+00E9 gives E9 00; the offset DecodeUtf8 passes is
    // not needed.
    const auto append = [&out](uint32_t codePoint, size_t) {
        ForEachUtf16Unit(codePoint, [&out](uint32_t unit) {
            out.push_back(static_cast<char>(unit & 0xFF));
            out.push_back(static_cast<char>((unit >> 8) & 0xFF));
        });
    };
    // The invalid handler does nothing, so each byte that starts no sequence is dropped and
    // decoding resumes at the next byte.
    DecodeUtf8(text, append, [](size_t) {});
    return out;
}

std::string StripBlanks(const std::string& big5) {
    std::string out;
    out.reserve(big5.size());
    for (size_t i = 0; i < big5.size();) {
        const unsigned char c = static_cast<unsigned char>(big5[i]);
        if (c == 0x20) {
            ++i;
            continue;
        }
        // A lead byte 0x81 to 0xFE takes its next byte with it, so the second byte of a pair is
        // never read as a space; bytes 20 A1 40 41 become just 41. A lead byte at the end is
        // copied alone.
        const bool leadByte = c >= 0x81 && c <= 0xFE && i + 1 < big5.size();
        if (leadByte) {
            const unsigned char trail = static_cast<unsigned char>(big5[i + 1]);
            if (!(c == 0xA1 && trail == 0x40)) {
                out.push_back(big5[i]);
                out.push_back(big5[i + 1]);
            }
            i += 2;
            continue;
        }
        out.push_back(big5[i]);
        ++i;
    }
    return out;
}

std::string StripUtf8Blanks(const std::string& text) {
    static constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
        } else if (text.compare(i, kIdeographicSpace.size(), kIdeographicSpace) == 0) {
            i += kIdeographicSpace.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string ToUpperText(const std::string& text) {
    // The "C" locale's rule, spelled out so that a locale the process sets cannot change it.
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        // Bytes at or above 0x80, signed or not, fall outside a to z and pass through unchanged.
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return upper;
}

}  // namespace velka
