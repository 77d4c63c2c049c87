/*
 * Tests the text conversions: Big5 to and from UTF-8, strict UTF-8 checking and decoding, lenient
 * UTF-16LE output, a Latin-1 fallback, lenient Base64 and blank stripping. The strict decoder is
 * checked against glibc iconv over every Unicode scalar value. A separate list holds malformed
 * sequences, some of which iconv accepts, and the decoder must refuse them all. Failures are read
 * through ThrownText, so each failure's own message is compared and not just the fact that
 * something was thrown.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "status/RequestStatus.h"
#include "support/ByteText.h"
#include "support/FatalError.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

const std::string kSuccessBig5 = "\xA6\xA8\xA5\x5C";  // 成功

template <typename F>
std::string ThrownText(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(TextEncoding, Big5AndUtf8RoundTrip) {
    EXPECT_EQ(Big5ToUtf8(kSuccessBig5), "\xE6\x88\x90\xE5\x8A\x9F");
    EXPECT_EQ(Utf8ToBig5("成功"), kSuccessBig5);
    EXPECT_EQ(Big5ToUtf8(""), "");
}

TEST(TextEncoding, FailuresThrowTheirOwnTexts) {
    // The emoji has no Big5 form: the paired checks fix both the message and the
    // TextConversionError type.
    EXPECT_EQ(ThrownText([] { Utf8ToBig5("\xF0\x9F\x98\x80"); }), "iconv conversion failed");
    EXPECT_THROW(Utf8ToBig5("\xF0\x9F\x98\x80"), TextConversionError);
    EXPECT_EQ(ThrownText([] { RequireUtf8("\xC3"); }), "bad conversion");
    EXPECT_THROW(RequireUtf8("\xC3"), TextConversionError);
    // An encoded surrogate is not UTF-8 either.
    EXPECT_THROW(RequireUtf8("\xED\xA0\x80"), TextConversionError);
}

TEST(TextEncoding, CharactersBeyondTheBasicPlane) {
    const std::string emoji = "a\xF0\x9F\x98\x80";  // a😀
    EXPECT_TRUE(IsUtf8(emoji));
    std::vector<uint32_t> decoded;
    // The error callback gets a position and fails the test if called, since this text is valid.
    DecodeUtf8(
        emoji, [&decoded](uint32_t c, size_t) { decoded.push_back(c); },
        [](size_t at) { FAIL() << at; });
    EXPECT_EQ(decoded, (std::vector<uint32_t>{'a', 0x1F600u}));
    // U+1F600 minus 0x10000 is 0xF600, which splits into the pair D83D and DE00, and each unit is
    // written low byte first.
    EXPECT_EQ(Utf8ToUtf16LeBytesLenient(emoji), std::string("a\0\x3D\xD8\x00\xDE", 6));
}

// What glibc's iconv makes of the bytes, or nothing when it refuses them.
std::optional<std::string> IconvOf(const char* to, const char* from, const std::string& input) {
    iconv_t cd = iconv_open(to, from);
    // Four bytes per input byte plus 16 leaves room for the UTF-8 of this WCHAR_T input; iconv
    // returns (size_t)-1 on refused input, which becomes nullopt.
    std::string output(input.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char* out = output.data();
    size_t outLeft = output.size();
    const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        return std::nullopt;
    }
    // outLeft is what iconv left unused, so the string shrinks to just the bytes written.
    output.resize(output.size() - outLeft);
    return output;
}

std::string WideBytes(const std::wstring& wide) {
    // The wide string's storage is taken as raw bytes in the platform's wchar_t layout, which is
    // the layout iconv's WCHAR_T reads.
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

// The one decoder takes every character as iconv encodes it, and gives back its code point.
TEST(TextEncoding, EveryCharacterDecodesAsIconvEncodesIt) {
    // Blocks of 0x1000 code points cover U+0000 to U+10FFFF in 272 steps, skipping surrogates.
    // Each block is encoded by iconv, checked as UTF-8 and decoded back to the same code points.
    for (uint32_t first = 0; first < 0x110000; first += 0x1000) {
        std::wstring wide;
        for (uint32_t c = first; c < first + 0x1000; ++c) {
            if (c < 0xD800 || c > 0xDFFF) {
                wide.push_back(static_cast<wchar_t>(c));
            }
        }
        const std::optional<std::string> utf8 = IconvOf("UTF-8", "WCHAR_T", WideBytes(wide));
        ASSERT_TRUE(utf8.has_value()) << std::hex << first;
        ASSERT_TRUE(IsUtf8(*utf8)) << std::hex << first;
        std::wstring decoded;
        DecodeUtf8(
            *utf8, [&decoded](uint32_t c, size_t) { decoded.push_back(static_cast<wchar_t>(c)); },
            [first](size_t at) { FAIL() << std::hex << first << " at " << at; });
        ASSERT_EQ(decoded, wide) << std::hex << first;
    }
}

struct MalformedUtf8 {
    const char* name;
    std::string bytes;
};

class MalformedUtf8Test : public testing::TestWithParam<MalformedUtf8> {};

// Text that is not well-formed UTF-8 is refused, also where glibc's iconv is more lenient
// (values beyond U+10FFFF, five-byte forms); the lenient UTF-16LE form skips it byte by byte.
TEST_P(MalformedUtf8Test, IsRefused) {
    // The bad bytes sit between spaces, so the lenient form shows exactly what was dropped: "ok
    // ok" is 6 characters, or 12 bytes in UTF-16LE.
    const std::string bytes = "ok " + GetParam().bytes + " ok";
    EXPECT_FALSE(IsUtf8(bytes));
    EXPECT_EQ(ThrownText([&] { RequireUtf8(bytes); }), "bad conversion");
    EXPECT_EQ(Utf8ToUtf16LeBytesLenient(bytes), std::string("o\0k\0 \0 \0o\0k\0", 12));
}

INSTANTIATE_TEST_SUITE_P(Sequences, MalformedUtf8Test,
                         testing::Values(MalformedUtf8{"Truncated", "\xE6\x88"},
                                         MalformedUtf8{"LoneContinuation", "\x80"},
                                         MalformedUtf8{"OverlongSlash", "\xC0\xAF"},
                                         MalformedUtf8{"OverlongThreeBytes", "\xE0\x80\xAF"},
                                         MalformedUtf8{"OverlongFourBytes", "\xF0\x80\x80\xAF"},
                                         MalformedUtf8{"EncodedSurrogate", "\xED\xBF\xBF"},
                                         MalformedUtf8{"BeyondUnicode", "\xF4\x90\x80\x80"},
                                         MalformedUtf8{"FiveBytes", "\xF8\x88\x80\x80\x80"},
                                         MalformedUtf8{"InvalidByte", "\xFF"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextEncoding, LongTextsAreNeverCut) {
    // ASCII widens fourfold in bytes; the output must still hold all of it.
    const std::string ascii(10000, 'x');
    // Each ASCII byte maps to itself, so all 10000 bytes come back.
    EXPECT_EQ(Big5ToUtf8(ascii).size(), ascii.size());
    std::string big5;
    for (int i = 0; i < 3000; ++i)
        big5 += kSuccessBig5;
    // 3000 copies of the two Big5 characters, 12000 bytes, make the round trip with nothing lost.
    EXPECT_EQ(Utf8ToBig5(Big5ToUtf8(big5)), big5);
}

TEST(TextEncoding, Utf8OrLatin1NeverFails) {
    EXPECT_EQ(Utf8OrLatin1("/home/王小明/velkapc"), "/home/王小明/velkapc");
    // Invalid UTF-8 is read as Latin-1: FF and C3 each become two-byte UTF-8, while valid text, as
    // on the line above, is returned unchanged.
    EXPECT_EQ(Utf8OrLatin1("a\xFF\xC3"), "a\xC3\xBF\xC3\x83");  // ÿÃ
    EXPECT_EQ(Utf8OrLatin1(""), "");
}

struct Base64Case {
    const char* name;
    std::string input;
    // expected is compared only when fails is false.
    std::string expected;  // bytes
    bool fails;
};

class Base64DecodeTest : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64DecodeTest, DecodesLeniently) {
    const auto& c = GetParam();
    const auto bytes = Base64Decode(c.input);
    if (c.fails) {
        EXPECT_FALSE(bytes.has_value());
    } else {
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.expected);
    }
}

// Blanks, line breaks and pad signs are skipped and missing padding is accepted. Fewer than two
// symbols give no value. A zero byte at a group boundary ends the input, while one inside a group
// is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTest,
    testing::Values(Base64Case{"plain", "Zm9v", "foo", false},
                    Base64Case{"blanks_and_pads", "Zm9v Yg==", "foob", false},
                    Base64Case{"two_symbols", "Zg", "f", false}, Base64Case{"empty", "", "", true},
                    Base64Case{"only_pads", "===", "", true},
                    Base64Case{"one_symbol", "Z", "", true},
                    Base64Case{"wrapped", "Zm9v\r\nYmFy\nYmF6", "foobarbaz", false},
                    Base64Case{"zero_at_group_start", std::string("Zm9v\0Zm9v", 9), "foo", false},
                    Base64Case{"zero_inside_group_skipped",
                               std::string("Zm\0"
                                           "9v",
                                           5),
                               "foo", false},
                    Base64Case{"binary", "AP8Q", std::string("\x00\xFF\x10", 3), false}),
    [](const auto& info) { return info.param.name; });

TEST(TextEncoding, Base64WrappedLikeUnwrapped) {
    std::string unwrapped;
    for (int i = 0; i < 100; ++i)
        unwrapped += "QUJDREVGR0g=";
    // The text becomes 1200 Q symbols, a multiple of 4, so the wrapped copy differs only by a line
    // break after every 64 symbols.
    unwrapped = std::string(unwrapped.size() / 4 * 4, 'Q');
    std::string wrapped;
    for (size_t i = 0; i < unwrapped.size(); i += 64)
        wrapped += unwrapped.substr(i, 64) + "\n";
    EXPECT_EQ(Base64Decode(unwrapped), Base64Decode(wrapped));
}

TEST(TextEncoding, StripBlanksNarrowReadsBig5Pairs) {
    // The pair A1 40 is removed along with the ASCII blanks, so " 1. 0", A1 40 and ".2 " give
    // "1.0.2".
    EXPECT_EQ(StripBlanks(std::string(" 1. 0\xA1\x40.2 ")), "1.0.2");
    // '@' (40) alone and the character A4 40 stay; so does a pair whose lead is A1 but trail is
    // not 40.
    EXPECT_EQ(StripBlanks(std::string("a@b\xA4\x40\xA1\x41")), "a@b\xA4\x40\xA1\x41");
    // The bytes A1 40 across a pair boundary (the pair A4 A1, then two at signs) are no space.
    EXPECT_EQ(StripBlanks(std::string("\xA4\xA1\x40\x40")), "\xA4\xA1\x40\x40");
}

TEST(TextEncoding, StripUtf8Blanks) {
    // The ideographic space U+3000 is stripped from the end together with the ASCII blanks.
    EXPECT_EQ(StripUtf8Blanks(" https://portal.example\u3000 "), "https://portal.example");
}

}  // namespace
}  // namespace velka
