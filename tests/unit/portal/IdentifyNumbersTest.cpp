/*
 * Tests the identify-number digest, a lenient UTF-8 to UTF-16LE conversion and the random verify
 * numbers. ComputeIdentifyNo is compared with vectors computed outside the program, and it reports
 * through a RequestStatus whose code must stay 0. The decoding cases fix which malformed UTF-8
 * input is dropped and which is kept. NewVerifyNo and NewEntryVerifyNo are sampled to check their
 * formats and that two draws differ.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "TestDeployment.h"
#include "portal/IdentifyNumbers.h"
#include "status/RequestStatus.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

struct IdentifyCase {
    const char* businessNo;
    const char* hashKeyNo;
    const char* verifyNo;
    const char* memberNo;
    // Passed as SecretText; the test vectors use the shared test keys.
    const char* hashKey;
    // Computed independently:
    // hashlib.sha256((b + "1.0" + n + v + m + "VelkaPFX" + k).encode("utf-16-le"))
    //     .hexdigest().upper()
    const char* identifyNo;
};

class IdentifyNoTest : public testing::TestWithParam<IdentifyCase> {};

TEST_P(IdentifyNoTest, IsTheDigestOfTheUtf16LeConcatenation) {
    const IdentifyCase& c = GetParam();
    RequestStatus status;
    // The argument order here is business number, verify number, version, hash key number, key,
    // member number; it differs from the concatenation order given in the digest comment above.
    EXPECT_EQ(ComputeIdentifyNo(c.businessNo, c.verifyNo, "1.0", c.hashKeyNo, SecretText(c.hashKey),
                                c.memberNo, status),
              c.identifyNo);
    EXPECT_EQ(status.errorCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, IdentifyNoTest,
    testing::Values(
        IdentifyCase{"12345678", "2", "000000001", "", test::kTestHashKey2,
                     "D68FA9349CB6A22FD034260AF8FA13CD7CB351AC65BF485EA09F541C34FE8BD4"},
        IdentifyCase{"12345678", "1", "0123456789ABCDEF0123456789ABCDEF", "A123456789",
                     test::kTestHashKey1,
                     "DFCB94B27D82E2187CFE2F32ACB8345E577F79CBA6C3C86FBD2AA85B1E8F07C9"},
        IdentifyCase{"87654321", "2", "999999999", "王小明", test::kTestHashKey2,
                     "062E786B5AE15E94C89B3D409467FC5774DBF1D4751859D18B92259FDD601860"},
        // U+2000B lies beyond U+FFFF: it enters the digest as a surrogate pair.
        IdentifyCase{"87654321", "2", "000000042", "\xF0\xA0\x80\x8Bx", test::kTestHashKey2,
                     "3288678879D59D27E22700434F508B56A842DCA0CB7E246BDB12B823EEFA97F3"}));

struct DecodeCase {
    std::string utf8;
    std::string utf16le;
};

class LenientUtf16Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(LenientUtf16Test, DecodesWhatIsValidAndSkipsTheRest) {
    // The result holds raw UTF-16LE bytes in a std::string, low byte first, so each ASCII
    // character becomes itself followed by a zero byte.
    EXPECT_EQ(Utf8ToUtf16LeBytesLenient(GetParam().utf8), GetParam().utf16le);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LenientUtf16Test,
    testing::Values(DecodeCase{"A1", std::string("A\0001\0", 4)},
                    DecodeCase{"\xE7\x8E\x8B", "\x8B\x73"},  // U+738B
                    DecodeCase{"\xF0\x9F\x98\x80",
                               std::string("\x3D\xD8\x00\xDE", 4)},  // U+1F600: D83D DE00
                    DecodeCase{"\xEF\xBB\xBF"
                               "A",
                               std::string("A\0", 2)},       // byte-order mark dropped
                    DecodeCase{"\xEF\xBB\xBF", "\xFF\xFE"},  // a lone mark is the text itself
                    DecodeCase{"A\x80\xBF"
                               "B",
                               std::string("A\0B\0", 4)},            // stray continuation bytes
                    DecodeCase{"A\xE7\x8E", std::string("A\0", 2)},  // truncated sequence
                    DecodeCase{"\xC0\xAF"
                               "B",
                               std::string("B\0", 2)},  // overlong form
                    DecodeCase{"\xED\xA0\x80"
                               "B",
                               std::string("B\0", 2)},  // encoded surrogate
                    DecodeCase{"", ""}));

TEST(IdentifyNoTest, FreshVerifyNumbersGiveFreshIdentifyNumbers) {
    const SecretText key(test::kTestHashKey2);
    RequestStatus status;
    const std::string v1 = NewVerifyNo();
    const std::string v2 = NewVerifyNo();
    EXPECT_NE(v1, v2);
    // Both calls share one status and differ only in the verify number, so any difference in the
    // result comes from that number alone.
    EXPECT_NE(ComputeIdentifyNo("12345678", v1, "1.0", "2", key, "A123456789", status),
              ComputeIdentifyNo("12345678", v2, "1.0", "2", key, "A123456789", status));
}

TEST(VerifyNoTest, HasItsFormat) {
    const std::regex hex32("[0-9A-F]{32}");
    const std::regex digits9("[0-9]{9}");
    std::set<char> firstDigits;
    // Each of the 200 rounds checks both generators, which gives the first-digit set enough draws.
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(std::regex_match(NewVerifyNo(), hex32));
        const std::string entry = NewEntryVerifyNo();
        // ASSERT ends the test on a malformed value, so front() is never called on an empty
        // string.
        ASSERT_TRUE(std::regex_match(entry, digits9)) << entry;
        firstDigits.insert(entry.front());
    }
    // Leading zeros are kept: a first digit 0 turns up among 200 draws all but surely.
    EXPECT_EQ(firstDigits.count('0'), 1u);
    // All ten leading digits must appear, so the first digit is drawn from the whole range 0 to 9.
    EXPECT_EQ(firstDigits.size(), 10u);
}

}  // namespace
}  // namespace velka
