#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/Aead.h"

namespace velka {

// A private key file's sealing under the 32-byte store key (support/Aead: AES-256-GCM, a fresh
// random nonce, then the ciphertext, then the tag). The associated data (the key's name) ties a
// sealed blob to its file, so that one key file copied over another does not open as that key.
inline constexpr size_t kStoreKeySize = kAeadKeySize;

// Nothing when the store key is not 32 bytes or the cipher fails.
inline std::optional<std::vector<unsigned char>> SealBytes(std::span<const unsigned char> storeKey,
                                                           std::string_view associatedData,
                                                           std::span<const unsigned char> plain) {
    return AeadSeal(storeKey, associatedData, plain);
}

// Nothing when the blob was not sealed by this store key with this associated data, or is
// damaged.
inline std::optional<std::vector<unsigned char>> UnsealBytes(
    std::span<const unsigned char> storeKey, std::string_view associatedData,
    std::span<const unsigned char> sealed) {
    return AeadOpen(storeKey, associatedData, sealed);
}

}  // namespace velka
