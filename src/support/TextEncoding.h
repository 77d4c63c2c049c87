#pragma once

#include <string>
#include <vector>

namespace velka {

class RequestStatus;

// Conversions between UTF-8, Big5 and wide text. Wide text is std::wstring (UTF-32 here);
// where UTF-16 bytes matter they are produced explicitly as std::u16string.
//
// The strict converters throw std::range_error("bad conversion") on malformed input; the iconv
// family throws std::runtime_error("iconv_open failed") or ("iconv conversion failed").

std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

std::wstring Big5ToWide(const std::string& big5);
std::wstring Utf8ToWideIconv(const std::string& utf8);
std::string WideToUtf8Iconv(const std::wstring& wide);
std::string Big5ToUtf8(const std::string& big5);
std::string Utf8ToBig5(const std::string& utf8);

// UTF-16LE code units; malformed UTF-8 throws std::runtime_error("iconv failed").
std::u16string Utf8ToUtf16Le(const std::string& utf8);

// UTF-16LE bytes of UTF-8 text, decoded leniently without iconv (whose buffers would keep copies of
// secrets that nobody can wipe): a leading byte-order mark is dropped (when
// more follows it), stray continuation bytes and malformed or truncated sequences are skipped,
// code points above U+FFFF become surrogate pairs.
std::string Utf8ToUtf16LeBytesLenient(const std::string& utf8);

// The locale's character set is UTF-8: characters it cannot hold (unpaired surrogates) become '?'.
std::string WideToAnsi(const std::wstring& wide);

// Every character upper-cased as the C library does in the "C" locale (ASCII letters only).
std::string ToUpperText(const std::string& text);

// Removes ordinary spaces and the ideographic space (U+3000; the Big5 pair A1 40 in the narrow
// form, which is read as Big5).
std::string StripBlanks(const std::string& big5);
std::wstring StripBlanks(const std::wstring& text);

}  // namespace velka
