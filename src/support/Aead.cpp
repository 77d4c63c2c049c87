/*
 * Seals and opens blobs laid out as nonce, ciphertext, tag, using OpenSSL's EVP interface with
 * AES-256-GCM. AeadSeal draws the nonce at random into the front of the output, encrypts straight
 * into the middle and writes the tag at the end. AeadOpen reads the nonce and tag back from the
 * same places, so both functions must agree on kNonceSize and kTagSize. Every OpenSSL call is
 * checked, and any failure yields nothing.
 */
#include "support/Aead.h"

#include <openssl/rand.h>

#include "support/OpenSslPtr.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

constexpr size_t kNonceSize = 12;
// 28 - 12 = 16 bytes, the full GCM tag length.
constexpr size_t kTagSize = kAeadOverhead - kNonceSize;

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::optional<std::vector<unsigned char>> AeadSeal(std::span<const unsigned char> key,
                                                   std::string_view associatedData,
                                                   std::span<const unsigned char> plain) {
    if (key.size() != kAeadKeySize) {
        return std::nullopt;
    }
    // Sized for the whole blob at once, e.g. 5 plain bytes give 12 + 5 + 16 = 33 bytes; the nonce
    // written here is also the IV handed to EncryptInit.
    std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
    if (RAND_bytes(sealed.data(), kNonceSize) != 1) {
        return std::nullopt;
    }
    const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int tail = 0;
    unsigned char* out = sealed.data() + kNonceSize;
    // The first update, with a null output, feeds only the associated data. GCM emits no bytes at
    // Final, so length + tail must equal the plain size, and the tag can be fetched only after
    // Final.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(associatedData),
                          static_cast<int>(associatedData.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &length, plain.data(), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + length, &tail) != 1 ||
        static_cast<size_t>(length + tail) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out + plain.size()) != 1) {
        return std::nullopt;
    }
    return sealed;
}

std::optional<std::vector<unsigned char>> AeadOpen(std::span<const unsigned char> key,
                                                   std::string_view associatedData,
                                                   std::span<const unsigned char> sealed) {
    if (key.size() != kAeadKeySize || sealed.size() < kAeadOverhead) {
        return std::nullopt;
    }
    const size_t cipherSize = sealed.size() - kAeadOverhead;
    std::vector<unsigned char> plain(cipherSize);
    // The tag is copied out first because OpenSSL must be given it before DecryptFinal, which is
    // where the check against it happens.
    std::vector<unsigned char> tag(sealed.end() - kTagSize, sealed.end());
    const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int tail = 0;
    const bool opened =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(associatedData),
                          static_cast<int>(associatedData.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data() + kNonceSize,
                          static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &tail) == 1;
    // On a tag mismatch the buffer may already hold decrypted bytes from the update step, so it is
    // wiped before being dropped.
    if (!opened) {
        WipeSecret(plain);
        return std::nullopt;
    }
    return plain;
}

}  // namespace velka
