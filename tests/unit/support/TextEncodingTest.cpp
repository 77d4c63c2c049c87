#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "status/RequestStatus.h"
#include "support/ByteText.h"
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
    EXPECT_EQ(Big5ToWide(kSuccessBig5), L"成功");
    EXPECT_EQ(Big5ToUtf8(""), "");
}

TEST(TextEncoding, FailuresThrowTheirOwnTexts) {
    EXPECT_EQ(ThrownText([] { Utf8ToBig5("\xF0\x9F\x98\x80"); }), "iconv conversion failed");
    EXPECT_EQ(ThrownText([] { Utf8ToWide("\xC3"); }), "bad conversion");
    EXPECT_THROW(Utf8ToWide("\xC3"), std::range_error);
    EXPECT_EQ(ThrownText([] { Utf8ToWideIconv("\xC3"); }), "iconv conversion failed");
    EXPECT_EQ(ThrownText([] { Utf8ToUtf16Le("\xC3"); }), "iconv failed");
    // An unpaired surrogate has no UTF-8 form.
    EXPECT_THROW(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), std::range_error);
    // An encoded surrogate is not UTF-8 either.
    EXPECT_THROW(Utf8ToWide("\xED\xA0\x80"), std::range_error);
}

TEST(TextEncoding, WideFormsKeepCharactersBeyondTheBasicPlane) {
    const std::string emoji = "a\xF0\x9F\x98\x80";  // a😀
    const std::wstring wide = Utf8ToWide(emoji);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(static_cast<unsigned>(wide[1]), 0x1F600u);
    EXPECT_EQ(WideToUtf8(wide), emoji);
    EXPECT_EQ(Utf8ToWideIconv(emoji), wide);
    EXPECT_EQ(WideToUtf8Iconv(wide), emoji);
    EXPECT_EQ(Utf8ToUtf16Le(emoji), u"a\U0001F600");
}

// What glibc's iconv makes of the bytes, or nothing when it refuses them.
std::optional<std::string> IconvOf(const char* to, const char* from, const std::string& input) {
    iconv_t cd = iconv_open(to, from);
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
    output.resize(output.size() - outLeft);
    return output;
}

std::string WideBytes(const std::wstring& wide) {
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

// The converters skip iconv for well-formed text: every character must come out as iconv makes
// it, in both directions and in both families.
TEST(TextEncoding, EveryCharacterConvertsAsIconvConvertsIt) {
    for (uint32_t first = 0; first < 0x110000; first += 0x1000) {
        std::wstring wide;
        for (uint32_t c = first; c < first + 0x1000; ++c) {
            if (c < 0xD800 || c > 0xDFFF) {
                wide.push_back(static_cast<wchar_t>(c));
            }
        }
        const std::optional<std::string> utf8 = IconvOf("UTF-8", "WCHAR_T", WideBytes(wide));
        ASSERT_TRUE(utf8.has_value()) << std::hex << first;
        ASSERT_EQ(WideToUtf8(wide), *utf8) << std::hex << first;
        ASSERT_EQ(WideToUtf8Iconv(wide), *utf8) << std::hex << first;
        ASSERT_EQ(Utf8ToWide(*utf8), wide) << std::hex << first;
        ASSERT_EQ(Utf8ToWideIconv(*utf8), wide) << std::hex << first;
    }
}

struct MalformedUtf8 {
    const char* name;
    std::string bytes;
};

class MalformedUtf8Test : public testing::TestWithParam<MalformedUtf8> {};

// Text the converters do not take as well-formed goes the iconv way: refused where iconv
// refuses it, converted as iconv converts it where iconv is more lenient (values beyond U+10FFFF).
TEST_P(MalformedUtf8Test, GoesTheIconvWay) {
    const std::string bytes = "ok " + GetParam().bytes + " ok";
    const std::optional<std::string> expected = IconvOf("WCHAR_T", "UTF-8", bytes);
    if (expected) {
        const std::wstring wide(reinterpret_cast<const wchar_t*>(expected->data()),
                                expected->size() / sizeof(wchar_t));
        EXPECT_EQ(Utf8ToWide(bytes), wide);
        EXPECT_EQ(Utf8ToWideIconv(bytes), wide);
    } else {
        EXPECT_THROW(Utf8ToWide(bytes), std::range_error);
        EXPECT_EQ(ThrownText([&] { Utf8ToWideIconv(bytes); }), "iconv conversion failed");
    }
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

TEST(TextEncoding, WideBeyondUnicodeFailsAsIconvFails) {
    for (const uint32_t c : {0xD800u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        const std::wstring wide = L"ok" + std::wstring(1, static_cast<wchar_t>(c));
        const std::optional<std::string> expected = IconvOf("UTF-8", "WCHAR_T", WideBytes(wide));
        if (expected) {
            EXPECT_EQ(WideToUtf8Iconv(wide), *expected) << std::hex << c;
            EXPECT_EQ(WideToUtf8(wide), *expected) << std::hex << c;
        } else {
            EXPECT_THROW(WideToUtf8(wide), std::range_error) << std::hex << c;
            EXPECT_EQ(ThrownText([&] { WideToUtf8Iconv(wide); }), "iconv conversion failed");
        }
    }
}

TEST(TextEncoding, LongTextsAreNeverCut) {
    // ASCII widens fourfold in bytes; the output must still hold all of it.
    const std::string ascii(10000, 'x');
    EXPECT_EQ(Utf8ToWideIconv(ascii).size(), ascii.size());
    EXPECT_EQ(Big5ToWide(ascii).size(), ascii.size());
    std::string big5;
    for (int i = 0; i < 3000; ++i)
        big5 += kSuccessBig5;
    EXPECT_EQ(Utf8ToBig5(Big5ToUtf8(big5)), big5);
}

TEST(TextEncoding, WideToAnsiIsUtf8AndStopsAtZero) {
    EXPECT_EQ(WideToAnsi(L"1.0.2"), "1.0.2");
    EXPECT_EQ(WideToAnsi(L"成功"), "成功");
    EXPECT_EQ(WideToAnsi(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(WideToAnsi(std::wstring(1, static_cast<wchar_t>(0xD800))), "?");
}

struct Base64Case {
    const char* name;
    std::string input;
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
    unwrapped = std::string(unwrapped.size() / 4 * 4, 'Q');
    std::string wrapped;
    for (size_t i = 0; i < unwrapped.size(); i += 64)
        wrapped += unwrapped.substr(i, 64) + "\n";
    EXPECT_EQ(Base64Decode(unwrapped), Base64Decode(wrapped));
}

TEST(TextEncoding, StripBlanksNarrowReadsBig5Pairs) {
    EXPECT_EQ(StripBlanks(std::string(" 1. 0\xA1\x40.2 ")), "1.0.2");
    // '@' (40) alone and the character A4 40 stay; so does a pair whose lead is A1 but trail is
    // not 40.
    EXPECT_EQ(StripBlanks(std::string("a@b\xA4\x40\xA1\x41")), "a@b\xA4\x40\xA1\x41");
    // The bytes A1 40 across a pair boundary (the pair A4 A1, then two at signs) are no space.
    EXPECT_EQ(StripBlanks(std::string("\xA4\xA1\x40\x40")), "\xA4\xA1\x40\x40");
}

TEST(TextEncoding, StripBlanksWide) {
    EXPECT_EQ(StripBlanks(std::wstring(L" https://portal.example\u3000 ")),
              L"https://portal.example");
}

}  // namespace
}  // namespace velka
