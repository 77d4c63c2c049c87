/*
 * Tests sealing a secret under a key held by the process. The sealed form is the text's length
 * plus 28 bytes of nonce and tag, and opening it gives back the exact bytes, zero bytes included.
 * SealedSecret holds one sealed value and opens it on demand. The tests check fresh nonces, that
 * any single flipped byte is rejected, that input too short to hold nonce and tag is rejected, and
 * that the memory holding the key is left out of core dumps and locked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "support/SealedSecret.h"

namespace velka {
namespace {

// Only std::runtime_error is caught; the "no error" marker lets tests require that some error
// happened without fixing its text.
std::string RuntimeErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(SealedSecret, OpensAgainAndIsNeverTheClearText) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero byte and the tail, so size and round trip cover bytes
    // past where a C string would end.
    const std::string password = "密碼 Pa55\"word\0tail"s;
    const std::vector<unsigned char> sealed = SealUnderProcessKey(password);
    // 12 + 16 is the same 28-byte overhead that the empty text shows, so the sealed size grows by
    // exactly one byte per byte of secret.
    EXPECT_EQ(sealed.size(), 12 + password.size() + 16);
    // No run of the clear text appears anywhere in the sealed bytes.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), password.begin(), password.end()),
              sealed.end());
    EXPECT_EQ(OpenUnderProcessKey(sealed), password);

    SealedSecret secret;
    secret.Set(password);
    EXPECT_EQ(secret.Open(), password);
}

TEST(SealedSecret, EverySealingHasItsOwnNonce) {
    // Two seals of the same text differ, so equal secrets cannot be spotted by comparing their
    // sealed bytes.
    EXPECT_NE(SealUnderProcessKey("same"), SealUnderProcessKey("same"));
}

TEST(SealedSecret, EmptySecretIsASecret) {
    EXPECT_EQ(SealUnderProcessKey("").size(), 28u);  // nonce and tag
    SealedSecret secret;
    EXPECT_FALSE(secret.IsSet());
    secret.Set("");
    EXPECT_TRUE(secret.IsSet());
    EXPECT_EQ(secret.Open(), "");
}

TEST(SealedSecret, AnyChangedByteFailsTheOpening) {
    const std::vector<unsigned char> sealed = SealUnderProcessKey("Pa55word");
    // The low bit of each byte is flipped in turn, nonce and tag included, and every altered copy
    // must fail with the same finalization error.
    for (size_t i = 0; i < sealed.size(); ++i) {
        std::vector<unsigned char> altered = sealed;
        altered[i] ^= 0x01;
        EXPECT_EQ(RuntimeErrorOf([&] { OpenUnderProcessKey(altered); }),
                  "Failed to finalize decryption")
            << "byte " << i;
    }
}

// An unset secret, 27 bytes (one short of the 28-byte overhead) and two bytes all throw; Clear
// then returns the secret to unset.
TEST(SealedSecret, NothingOrTooFewBytesToHoldNonceAndTagFail) {
    SealedSecret secret;
    EXPECT_NE(RuntimeErrorOf([&] { secret.Open(); }), "no error");
    EXPECT_NE(RuntimeErrorOf([] { OpenUnderProcessKey(std::vector<unsigned char>(27, 0xaa)); }),
              "no error");
    const std::vector<unsigned char> twoBytes{0xab, 0xc0};
    EXPECT_NE(RuntimeErrorOf([&] { OpenUnderProcessKey(twoBytes); }), "no error");

    secret.Set("Pa55word");
    secret.Clear();
    EXPECT_FALSE(secret.IsSet());
    EXPECT_NE(RuntimeErrorOf([&] { secret.Open(); }), "no error");
}

// The kernel's flags of the mapping that holds the address ("dd" left out of core dumps, "lo"
// locked in memory); empty when no mapping holds it.
std::string MappingFlags(const void* address) {
    // smaps lists each mapping as a "begin-end perms ..." header followed by field lines. A header
    // sets inside, and the VmFlags line under the matching mapping is returned. The colon test
    // tells headers from field lines such as "Size:  4 kB", where the colon comes before the first
    // space.
    std::ifstream maps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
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
    // An empty result means that no mapping held the key's address, and ASSERT stops the test
    // before the flags are searched.
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer turns mlock into a call that does nothing.
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
#endif
}

}  // namespace
}  // namespace velka
