#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velka {

// A secret (a password) held in memory only sealed (support/Aead) under a key drawn at random
// once per process. The key lives on a memory page of its own that is left out of core dumps
// and locked against swapping, so that neither holds it beside the sealed bytes. Nothing of the
// secret reaches disk or a log.
class SealedSecret {
  public:
    // Seals the secret in place of the one held; the caller's copy is wiped. Throws
    // std::runtime_error when the cipher fails.
    void Set(std::string secret);
    // The secret in clear; the caller wipes its copy when done with it. Throws
    // std::runtime_error when none is held or the sealed bytes were altered ("Failed to finalize
    // decryption").
    std::string Open() const;
    bool IsSet() const { return !sealed_.empty(); }
    void Clear() { sealed_.clear(); }

  private:
    std::vector<unsigned char> sealed_;
};

// The sealing behind SealedSecret, under the process key: a fresh nonce, the ciphertext and the
// tag. Opening throws as SealedSecret::Open does.
std::vector<unsigned char> SealUnderProcessKey(std::string_view secret);
std::string OpenUnderProcessKey(std::span<const unsigned char> sealed);

// Start of the memory page that holds the process key.
const void* ProcessKeyAddress();

}  // namespace velka
