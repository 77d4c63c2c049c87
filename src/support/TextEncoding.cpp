#include "support/TextEncoding.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace velka {

namespace {

// Hands the UTF-16 code units of a code point to unit, high surrogate first.
template <typename Unit>
void ForEachUtf16Unit(uint32_t codePoint, Unit unit) {
    if (codePoint < 0x10000) {
        unit(codePoint);
        return;
    }
    codePoint -= 0x10000;
    unit(0xD800 | (codePoint >> 10));
    unit(0xDC00 | (codePoint & 0x3FF));
}

void AppendUnit(std::string& out, uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

void AppendCodePoint(std::string& out, uint32_t codePoint) {
    ForEachUtf16Unit(codePoint, [&out](uint32_t unit) { AppendUnit(out, unit); });
}

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char lead) {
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

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The code point of a complete sequence, or nothing when it is overlong, a surrogate or too big.
bool DecodeSequence(const unsigned char* bytes, size_t length, uint32_t& codePoint) {
    static constexpr uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    codePoint = bytes[0] & kLeadMask[length];
    for (size_t i = 1; i < length; ++i) {
        codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint >= kSmallest[length] && codePoint <= 0x10FFFF && !surrogate;
}

// Decodes UTF-8 from position i on: each valid sequence's code point goes to codePoint; at a byte
// that starts no valid sequence, invalid decides (it may throw) and the walk goes on after it.
template <typename CodePoint, typename Invalid>
void WalkUtf8(const std::string& utf8, size_t i, CodePoint codePoint, Invalid invalid) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    while (i < utf8.size()) {
        const size_t length = SequenceLength(bytes[i]);
        bool complete = length != 0 && i + length <= utf8.size();
        for (size_t k = 1; complete && k < length; ++k) {
            complete = IsContinuation(bytes[i + k]);
        }
        uint32_t decoded = 0;
        if (complete && DecodeSequence(bytes + i, length, decoded)) {
            codePoint(decoded);
            i += length;
        } else {
            invalid();
            ++i;  // skip the offending byte and resynchronise on the next one
        }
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
    if (inputBytes == 0) {
        return true;
    }
    iconv_t raw = iconv_open(to, from);
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        failure = IconvFailure::Open;
        return false;
    }
    IconvPtr cd(raw);

    std::string in(static_cast<const char*>(input), inputBytes);
    char* inPtr = in.data();
    size_t inLeft = in.size();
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

std::string IconvOrThrow(const char* to, const char* from, const void* input, size_t bytes,
                         const char* convertFailureText) {
    std::string out;
    IconvFailure failure{};
    if (!ConvertBytes(to, from, input, bytes, out, failure)) {
        throw std::runtime_error(failure == IconvFailure::Open ? "iconv_open failed"
                                                               : convertFailureText);
    }
    return out;
}

std::wstring BytesToWide(const std::string& bytes) {
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    return wide;
}

// The strict converters report every failure as the standard range error.
std::string StrictOrThrow(const char* to, const char* from, const void* input, size_t bytes) {
    std::string out;
    IconvFailure failure{};
    if (!ConvertBytes(to, from, input, bytes, out, failure)) {
        throw std::range_error("bad conversion");
    }
    return out;
}

constexpr const char* kConversionFailed = "iconv conversion failed";

// Well-formed text converts without iconv (the log and the bridge convert every line and
// message): the result is the one iconv gives, byte for byte. Anything else (surrogates, values
// beyond U+10FFFF, malformed or overlong UTF-8) is left to iconv, which keeps its own result or
// failure for it.
bool FastWideToUtf8(const std::wstring& wide, std::string& utf8) {
    utf8.clear();
    utf8.reserve(wide.size() + wide.size() / 2);
    for (const wchar_t ch : wide) {
        const auto c = static_cast<uint32_t>(ch);
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                return false;
            }
            utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

bool FastUtf8ToWide(const std::string& utf8, std::wstring& wide) {
    wide.clear();
    wide.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    auto continuation = [&](const unsigned char* at) { return at < end && (*at & 0xC0) == 0x80; };
    while (p < end) {
        const unsigned char lead = *p;
        uint32_t c = 0;
        if (lead < 0x80) {
            c = lead;
            p += 1;
        } else if (lead >= 0xC2 && lead <= 0xDF && continuation(p + 1)) {
            c = ((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            p += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && continuation(p + 1) && continuation(p + 2)) {
            c = ((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) {
                return false;
            }
            p += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(p + 1) && continuation(p + 2) &&
                   continuation(p + 3)) {
            c = ((lead & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                (p[3] & 0x3Fu);
            if (c < 0x10000 || c > 0x10FFFF) {
                return false;
            }
            p += 4;
        } else {
            return false;
        }
        wide.push_back(static_cast<wchar_t>(c));
    }
    return true;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) {
    if (std::wstring wide; FastUtf8ToWide(utf8, wide)) {
        return wide;
    }
    return BytesToWide(StrictOrThrow("WCHAR_T", "UTF-8", utf8.data(), utf8.size()));
}

std::string WideToUtf8(const std::wstring& wide) {
    if (std::string utf8; FastWideToUtf8(wide, utf8)) {
        return utf8;
    }
    return StrictOrThrow("UTF-8", "WCHAR_T", wide.data(), wide.size() * sizeof(wchar_t));
}

std::wstring Big5ToWide(const std::string& big5) {
    return BytesToWide(
        IconvOrThrow("WCHAR_T", "Big-5", big5.data(), big5.size(), kConversionFailed));
}

std::wstring Utf8ToWideIconv(const std::string& utf8) {
    if (std::wstring wide; FastUtf8ToWide(utf8, wide)) {
        return wide;
    }
    return BytesToWide(
        IconvOrThrow("WCHAR_T", "UTF-8", utf8.data(), utf8.size(), kConversionFailed));
}

std::string WideToUtf8Iconv(const std::wstring& wide) {
    if (std::string utf8; FastWideToUtf8(wide, utf8)) {
        return utf8;
    }
    return IconvOrThrow("UTF-8", "WCHAR_T", wide.data(), wide.size() * sizeof(wchar_t),
                        kConversionFailed);
}

std::string Big5ToUtf8(const std::string& big5) {
    return IconvOrThrow("UTF-8", "BIG5", big5.data(), big5.size(), kConversionFailed);
}

std::string Utf8ToBig5(const std::string& utf8) {
    return IconvOrThrow("BIG5", "UTF-8", utf8.data(), utf8.size(), kConversionFailed);
}

std::u16string Utf8ToUtf16Le(const std::string& utf8) {
    std::u16string units;
    units.reserve(utf8.size());
    WalkUtf8(
        utf8, 0,
        [&units](uint32_t codePoint) {
            ForEachUtf16Unit(codePoint, [&units](uint32_t unit) {
                units.push_back(static_cast<char16_t>(unit));
            });
        },
        [] { throw std::runtime_error("iconv failed"); });
    return units;
}

std::string Utf8ToUtf16LeBytesLenient(const std::string& utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t start = 0;
    if (utf8.size() > 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        start = 3;
    }
    // Sized once (no character takes more than twice its UTF-8 bytes), so that no reallocation
    // leaves a copy of a secret behind.
    std::string out;
    out.reserve(utf8.size() * 2);
    const auto append = [&out](uint32_t codePoint) { AppendCodePoint(out, codePoint); };
    WalkUtf8(utf8, start, append, [] {});
    return out;
}

std::string WideToAnsi(const std::wstring& wide) {
    // The text ends at its first zero character, as a zero-terminated call would see it.
    std::wstring text = wide.substr(0, wide.find(L'\0'));
    std::string out;
    for (wchar_t ch : text) {
        std::wstring one(1, ch);
        std::string converted;
        IconvFailure failure{};
        if (ConvertBytes("UTF-8", "WCHAR_T", one.data(), sizeof(wchar_t), converted, failure)) {
            out += converted;
        } else {
            out += '?';
        }
    }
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

std::wstring StripBlanks(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t ch : text) {
        if (ch != L' ' && ch != L'\u3000') {
            out.push_back(ch);
        }
    }
    return out;
}

std::string ToUpperText(const std::string& text) {
    // The "C" locale's rule, spelled out so that a locale the process sets cannot change it.
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return upper;
}

}  // namespace velka
