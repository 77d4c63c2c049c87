#include "support/TextEncoding.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace velka {

namespace {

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

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) {
    return BytesToWide(StrictOrThrow("WCHAR_T", "UTF-8", utf8.data(), utf8.size()));
}

std::string WideToUtf8(const std::wstring& wide) {
    return StrictOrThrow("UTF-8", "WCHAR_T", wide.data(), wide.size() * sizeof(wchar_t));
}

std::wstring Big5ToWide(const std::string& big5) {
    return BytesToWide(
        IconvOrThrow("WCHAR_T", "Big-5", big5.data(), big5.size(), kConversionFailed));
}

std::wstring Utf8ToWideIconv(const std::string& utf8) {
    return BytesToWide(
        IconvOrThrow("WCHAR_T", "UTF-8", utf8.data(), utf8.size(), kConversionFailed));
}

std::string WideToUtf8Iconv(const std::wstring& wide) {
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
    std::string bytes = IconvOrThrow("UTF-16LE", "UTF-8", utf8.data(), utf8.size(), "iconv failed");
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return units;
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
