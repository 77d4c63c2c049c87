/*
 * Tests the byte-to-text helpers and the digest wrapper. HexLower and Base64Encode are checked
 * against fixed vectors, and HexDecode accepts either case but refuses other characters. A large
 * Base64 input must come out as one line. ComputeDigest is checked for SHA1 and SHA256, and an
 * unknown algorithm must fail and leave the output vector unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka {
namespace {

TEST(ByteText, HexLowerAndBase64) {
    EXPECT_EQ(HexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(HexLower(std::string()), "");
    // RFC 4648 test vectors, plus bytes that use "+" and "/".
    EXPECT_EQ(Base64Encode(std::string()), "");
    EXPECT_EQ(Base64Encode(std::string("f")), "Zg==");
    EXPECT_EQ(Base64Encode(std::string("fo")), "Zm8=");
    EXPECT_EQ(Base64Encode(std::string("foo")), "Zm9v");
    EXPECT_EQ(Base64Encode(std::string("foobar")), "Zm9vYmFy");
    EXPECT_EQ(Base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(ByteText, HexDecodeTakesEitherCaseAndRefusesOtherCharacters) {
    using Bytes = std::vector<unsigned char>;
    EXPECT_EQ(HexDecode("000fA0fF"), (Bytes{0x00, 0x0f, 0xa0, 0xff}));
    EXPECT_EQ(HexDecode(""), Bytes{});
    // With an odd count, the last digit alone becomes a byte, so "abc" yields 0xab then 0x0c.
    EXPECT_EQ(HexDecode("abc"), (Bytes{0xab, 0x0c}));  // a lone last digit is a byte of its own
    EXPECT_EQ(HexDecode(HexLower(std::string("\x12\xfe", 2))), (Bytes{0x12, 0xfe}));
    // HexDecode's result tests false on refusal; a space, a "0x" prefix or a separator is refused.
    for (const char* bad : {"0g", "g0", " 00", "0x00", "ab:"}) {
        EXPECT_FALSE(HexDecode(bad)) << bad;
    }
}

TEST(ByteText, LongInputHasNoLineBreaks) {
    const std::string bytes(9 * 1024 * 1024 + 1, '\x5a');
    const std::string text = Base64Encode(bytes);
    // 9437185 bytes leave one byte over, so the last group is padded: (9437185 + 2) / 3 * 4 =
    // 12582916 characters.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "Wg==");
}

TEST(Digest, KnownDigestsAndUnknownAlgorithm) {
    const std::string abc = "abc";
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(abc.data()),
                                              abc.size());
    std::vector<unsigned char> digest;
    ASSERT_TRUE(ComputeDigest(data, "SHA1", digest));
    EXPECT_EQ(HexLower(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_TRUE(ComputeDigest(data, "SHA256", digest));
    EXPECT_EQ(HexLower(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::vector<unsigned char> untouched{1, 2, 3};
    EXPECT_FALSE(ComputeDigest(data, "MD5", untouched));
    // A failed call must leave the output as it was.
    EXPECT_EQ(untouched, (std::vector<unsigned char>{1, 2, 3}));
    // Sha1 of empty input gives the well-known empty-input digest.
    EXPECT_EQ(HexLower(Sha1({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace velka
