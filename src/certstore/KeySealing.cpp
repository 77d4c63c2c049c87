/*
 * Seals and opens byte blobs with AES-256-GCM through OpenSSL's EVP interface. A sealed blob is a
 * 12-byte random nonce, then the ciphertext (as long as the plaintext), then the 16-byte tag. The
 * associated data is authenticated but not stored, so opening needs exactly the same text.
 */
#include "certstore/KeySealing.h"

#include <openssl/rand.h>

#include "support/OpenSslPtr.h"

namespace velka {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::optional<std::vector<unsigned char>> SealBytes(std::span<const unsigned char> storeKey,
                                                    std::string_view associatedData,
                                                    std::span<const unsigned char> plain) {
    if (storeKey.size() != kStoreKeySize) {
        return std::nullopt;
    }
    // Example: 100 plain bytes give 12 + 100 + 16 = 128 sealed bytes; the random nonce is written
    // straight into the front of the buffer and serves as the IV.
    std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
    if (RAND_bytes(sealed.data(), kNonceSize) != 1) {
        return std::nullopt;
    }
    const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int tail = 0;
    unsigned char* out = sealed.data() + kNonceSize;
    // The first update has a null output and only feeds the associated data. GCM adds no padding,
    // so Final yields no further bytes and length plus tail must equal the plaintext size; the tag
    // is then written right after the ciphertext.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, storeKey.data(), sealed.data()) !=
            1 ||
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

std::optional<std::vector<unsigned char>> UnsealBytes(std::span<const unsigned char> storeKey,
                                                      std::string_view associatedData,
                                                      std::span<const unsigned char> sealed) {
    // Fewer than 28 bytes cannot hold nonce and tag; exactly 28 bytes is an empty plaintext.
    if (storeKey.size() != kStoreKeySize || sealed.size() < kNonceSize + kTagSize) {
        return std::nullopt;
    }
    const size_t cipherSize = sealed.size() - kNonceSize - kTagSize;
    std::vector<unsigned char> plain(cipherSize);
    // The tag is copied out because it has to be set before Final checks it.
    std::vector<unsigned char> tag(sealed.end() - kTagSize, sealed.end());
    const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int tail = 0;
    const bool opened =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, storeKey.data(), sealed.data()) ==
            1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(associatedData),
                          static_cast<int>(associatedData.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data() + kNonceSize,
                          static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &tail) == 1;
    if (!opened) {
        // Final fails on a wrong key, associated data or tag only after the ciphertext was already
        // decrypted into plain, so those unauthenticated bytes are wiped before returning.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace velka
