/*
 * Keeps the certificate file path and its password in process-wide state, holding the password
 * only as text sealed with ChaCha20-Poly1305 under a key drawn when the process starts. SetMima
 * seals through SealToHex and GetMima opens through OpenFromHex, and both use the one ProcessKey
 * built during static initialization and wiped at process exit. A sealed text is the hex of nonce,
 * ciphertext and tag, so it is never empty, which lets IsReady test for emptiness. The holder's
 * state sits in a function-local static reached only through State().
 */
#include "portal/PfxMimaHolder.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "support/ByteText.h"
#include "support/OpenSslPtr.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

// Every sealed text is framed by these sizes: a 10-byte password seals to 12 + 10 + 16 = 38 bytes,
// which is 76 hex characters.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The process key: drawn once before the client starts, wiped when the process ends. It lives in
// a page of its own that is left out of core dumps and locked against swapping, so that neither
// a dump nor the swap area holds it beside the sealed password.
class ProcessKey {
  public:
    // An exception thrown here, during the static initialization of kProcessKey, ends the program
    // through std::terminate, so no sealing can run without a key.
    ProcessKey() {
        page_ =
            ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page_ == MAP_FAILED) {
            throw std::runtime_error("Failed to generate key and IV");
        }
        ::madvise(page_, kPageBytes, MADV_DONTDUMP);
        // A user whose locked-memory limit is used up still gets a key; it may then be swapped.
        locked_ = ::mlock(page_, kPageBytes) == 0;
        // The key fills the first 32 bytes of the zero-filled anonymous page; the rest of the page
        // stays zero.
        if (RAND_bytes(key(), static_cast<int>(kKeyBytes)) != 1) {
            throw std::runtime_error("Failed to generate key and IV");
        }
    }
    ~ProcessKey() {
        // The whole page is wiped, not only the key bytes, before it is unlocked and unmapped.
        WipeSecret(std::span<unsigned char>(static_cast<unsigned char*>(page_), kPageBytes));
        if (locked_) {
            ::munlock(page_, kPageBytes);
        }
        ::munmap(page_, kPageBytes);
    }
    ProcessKey(const ProcessKey&) = delete;
    ProcessKey& operator=(const ProcessKey&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(page_); }
    // Where the key lies, for the check that it is kept out of dumps.
    const void* address() const { return page_; }

  private:
    static constexpr size_t kKeyBytes = 32;
    static constexpr size_t kPageBytes = 4096;
    unsigned char* key() { return static_cast<unsigned char*>(page_); }

    void* page_ = nullptr;
    bool locked_ = false;
};

// Being const and at namespace scope, the key stays fixed for the life of the process; SealToHex
// and OpenFromHex read it through data().
const ProcessKey kProcessKey;

struct HolderState {
    std::string sealedMima;
    std::string pfxPath;
};

// A function-local static is built on first use, so the holder's state exists whenever one of its
// methods is first called.
HolderState& State() {
    static HolderState state;
    return state;
}

}  // namespace

std::string SealToHex(const std::string& plaintext) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw std::runtime_error("Failed to create context for encryption");
    }
    // A fresh nonce for every sealing: one nonce reused under the same key would give away
    // the XOR of the passwords and allow forged texts.
    std::array<unsigned char, kNonceSize> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        throw std::runtime_error("Failed to generate nonce");
    }
    if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, kProcessKey.data(),
                           nonce.data()) != 1) {
        throw std::runtime_error("Failed to initialize encryption");
    }
    // ChaCha20-Poly1305 is a stream cipher, so the ciphertext has exactly the plaintext's length
    // and the final step adds no bytes.
    std::vector<unsigned char> ciphertext(plaintext.size());
    int length = 0;
    if (EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &length,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
        throw std::runtime_error("Failed to encrypt data");
    }
    int finalLength = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + length, &finalLength) != 1) {
        throw std::runtime_error("Failed to finalize encryption");
    }
    std::array<unsigned char, kTagSize> tag{};
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1) {
        throw std::runtime_error("Failed to get tag");
    }
    // The order nonce, ciphertext, tag is the layout that OpenFromHex splits on.
    return HexLower(nonce) + HexLower(ciphertext) + HexLower(tag);
}

std::string OpenFromHex(const std::string& sealedHex) {
    const std::optional<std::vector<unsigned char>> decoded = HexDecode(sealedHex);
    if (!decoded) {
        throw std::runtime_error("Sealed password is not hexadecimal");
    }
    const std::vector<unsigned char>& sealed = *decoded;
    // 28 bytes is the size of a sealed empty password, so anything shorter cannot hold a nonce and
    // a tag. An empty stored text throws at this check or the one above.
    if (sealed.size() < kNonceSize + kTagSize) {
        throw std::runtime_error("No sealed password to open");
    }
    const unsigned char* nonce = sealed.data();
    const unsigned char* ciphertext = nonce + kNonceSize;
    const size_t ciphertextSize = sealed.size() - kNonceSize - kTagSize;
    std::array<unsigned char, kTagSize> tag{};
    std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());

    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw std::runtime_error("Failed to create context for decryption");
    }
    if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, kProcessKey.data(),
                           nonce) != 1) {
        throw std::runtime_error("Failed to initialize decryption");
    }
    // Decryption writes plaintext before the tag is checked, so the guard clears this buffer on
    // every exit, including a tag mismatch thrown at DecryptFinal.
    std::string plaintext(ciphertextSize, '\0');
    WipeOnExit wipeUnlessReturned(plaintext);
    int length = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                          ciphertext, static_cast<int>(ciphertextSize)) != 1) {
        throw std::runtime_error("Failed to decrypt data");
    }
    // The expected tag must be set before DecryptFinal, because that is the call that reports a
    // mismatch.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1) {
        throw std::runtime_error("Failed to set tag");
    }
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + length,
                            &finalLength) != 1) {
        throw std::runtime_error("Failed to finalize decryption");
    }
    std::string opened = plaintext;  // the wiped buffer stays behind
    return opened;
}

const void* ProcessKeyAddress() {
    return kProcessKey.address();
}

void PfxMimaHolder::SetMima(std::string password) {
    // Taking the password by value gives the holder its own copy, which the guard wipes whether or
    // not sealing throws.
    WipeOnExit wipe(password);
    State().sealedMima = SealToHex(password);
}

std::string PfxMimaHolder::GetMima() {
    return OpenFromHex(State().sealedMima);
}

void PfxMimaHolder::SetPfxPath(std::string path) {
    State().pfxPath = std::move(path);
}

std::string PfxMimaHolder::GetPfxPath() {
    return State().pfxPath;
}

// Any password, even an empty one, seals to at least 56 hex characters, so an empty sealedMima
// means no password was set.
bool PfxMimaHolder::IsReady() {
    return !State().pfxPath.empty() && !State().sealedMima.empty();
}

// After this, GetMima throws until SetMima is called again.
void PfxMimaHolder::Clear() {
    State().sealedMima.clear();
    State().pfxPath.clear();
}

}  // namespace velka
