#pragma once

#include <string>

namespace velka {

// The current certificate file and its password for this process. The password is held only
// sealed (ChaCha20-Poly1305 under a random key drawn at process start, kept out of core dumps
// and swap); nothing reaches disk.
// Used from the thread that handles page messages; no lock.
class PfxMimaHolder {
  public:
    // Seals the password and keeps the sealed form; the caller's copy is wiped.
    static void SetMima(std::string password);
    // Opens the sealed password; the caller wipes its copy when done with it. Throws
    // std::runtime_error when none is stored or the sealed text was altered ("Failed to
    // finalize decryption").
    static std::string GetMima();

    static void SetPfxPath(std::string path);
    static std::string GetPfxPath();

    // True when both a path and a password are stored.
    static bool IsReady();
    static void Clear();
};

// The sealing behind the holder, under the process key: a fresh 12-byte nonce, the ciphertext
// and the 16-byte tag, as lower-case hex.
std::string SealToHex(const std::string& plaintext);
std::string OpenFromHex(const std::string& sealedHex);

// Start of the memory page that holds the process key: a page of its own, excluded from core
// dumps and locked against swapping.
const void* ProcessKeyAddress();

}  // namespace velka
