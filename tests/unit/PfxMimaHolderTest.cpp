/*
 * Tests the sealing of the PFX password into hex text and back, the static holder of the password
 * and PFX path, and the memory flags of the sealing key. Sealed text is a nonce, the encrypted
 * bytes and a tag, all as lowercase hex, and opening checks the tag before returning anything. The
 * holder is static, so the fixture clears it before and after each test to keep one test's values
 * out of the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "portal/PfxMimaHolder.h"

namespace velka {
namespace {

class PfxMimaHolderTest : public testing::Test {
  protected:
    void SetUp() override { PfxMimaHolder::Clear(); }
    void TearDown() override { PfxMimaHolder::Clear(); }
};

// Runs the call and returns the runtime_error text it throws, or "no error"; other exception types
// pass through to the test.
std::string RuntimeErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(PfxMimaHolderTest, SealedPasswordOpensAgainAndIsNeverTheClearText) {
    using namespace std::string_literals;
    // Multibyte text, a quote and an embedded NUL show that sealing works on raw bytes; the s
    // suffix keeps the NUL and what follows it in the string.
    const std::string password = "密碼 Pa55\"word\0tail"s;
    const std::string sealed = SealToHex(password);
    // Each sealing holds 24 hex digits of nonce, two digits per password byte and 32 of tag. This
    // password is 21 bytes in UTF-8, so 24 + 42 + 32 = 98.
    EXPECT_EQ(sealed.size(), 24 + password.size() * 2 + 32);
    EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(OpenFromHex(sealed), password);

    // The holder gives back exactly the bytes that were set, NUL and all.
    PfxMimaHolder::SetMima(password);
    EXPECT_EQ(PfxMimaHolder::GetMima(), password);
}

// A fresh random nonce on each call makes two sealings of the same text differ.
TEST_F(PfxMimaHolderTest, EverySealingHasItsOwnNonce) {
    EXPECT_NE(SealToHex("same"), SealToHex("same"));
}

TEST_F(PfxMimaHolderTest, EmptyPasswordIsAPassword) {
    const std::string sealed = SealToHex("");
    EXPECT_EQ(sealed.size(), 56u);  // nonce and tag
    PfxMimaHolder::SetMima("");
    // An empty password counts as set, but readiness still waits for the path.
    EXPECT_FALSE(PfxMimaHolder::IsReady());
    PfxMimaHolder::SetPfxPath("/home/u/M0001.pfx");
    EXPECT_TRUE(PfxMimaHolder::IsReady());
    EXPECT_EQ(PfxMimaHolder::GetMima(), "");
}

TEST_F(PfxMimaHolderTest, AnyChangedDigitFailsTheOpening) {
    const std::string sealed = SealToHex("Pa55word");
    for (size_t i = 0; i < sealed.size(); ++i) {
        std::string altered = sealed;
        // The replacement always differs from the digit it replaces. Each pass therefore changes
        // exactly one digit of the nonce, ciphertext or tag, and the tag check must catch every
        // one.
        altered[i] = altered[i] == '0' ? '1' : '0';
        EXPECT_EQ(RuntimeErrorOf([&] { OpenFromHex(altered); }), "Failed to finalize decryption")
            << "digit " << i;
    }
}

TEST_F(PfxMimaHolderTest, TextsTooShortToHoldNonceAndTagFail) {
    // With nothing set, the holder has nothing to open and throws. 54 digits are two short of the
    // 56 that nonce and tag need, and three digits do not even make whole bytes.
    EXPECT_NE(RuntimeErrorOf([] { PfxMimaHolder::GetMima(); }), "no error");
    EXPECT_NE(RuntimeErrorOf([] { OpenFromHex(std::string(54, 'a')); }), "no error");
    EXPECT_NE(RuntimeErrorOf([] { OpenFromHex("abc"); }), "no error");
}

// IsReady needs both the password and the path. Clear empties both, after which the path reads as
// empty and reading the password throws.
TEST_F(PfxMimaHolderTest, ReadyOnlyWithBothValuesAndClearEmptiesBoth) {
    PfxMimaHolder::SetPfxPath("/home/u/M0001.pfx");
    EXPECT_FALSE(PfxMimaHolder::IsReady());
    EXPECT_EQ(PfxMimaHolder::GetPfxPath(), "/home/u/M0001.pfx");

    PfxMimaHolder::Clear();
    PfxMimaHolder::SetMima("Pa55word");
    EXPECT_FALSE(PfxMimaHolder::IsReady());
    PfxMimaHolder::SetPfxPath("/home/u/M0001.pfx");
    EXPECT_TRUE(PfxMimaHolder::IsReady());

    PfxMimaHolder::Clear();
    EXPECT_FALSE(PfxMimaHolder::IsReady());
    EXPECT_EQ(PfxMimaHolder::GetPfxPath(), "");
    EXPECT_NE(RuntimeErrorOf([] { PfxMimaHolder::GetMima(); }), "no error");
}

// The kernel's flags of the mapping that holds the address ("dd" left out of core dumps, "lo"
// locked in memory); empty when no mapping holds it.
std::string MappingFlags(const void* address) {
    std::ifstream maps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        // A mapping header starts with begin-end in hex and has a space before any colon, which a
        // field line such as "Size:" does not. Each header decides whether the field lines after
        // it belong to the address.
        if (range >> std::hex >> begin >> dash >> end && dash == '-' &&
            line.find(':') > line.find(' ')) {
            inside = begin <= at && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return {};
}

TEST(ProcessKeyMemory, IsLeftOutOfCoreDumpsAndLockedAgainstSwap) {
    const std::string flags = MappingFlags(ProcessKeyAddress());
    ASSERT_FALSE(flags.empty());
    // The leading space makes the match start at the beginning of a flag.
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer turns mlock into a call that does nothing.
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
#endif
}

}  // namespace
}  // namespace velka
