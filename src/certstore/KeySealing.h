#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velka {

// AES-256-GCM under a 32-byte store key: a fresh random nonce, then the ciphertext, then the
// tag. The associated data (the key's name) ties a sealed blob to its file, so that one key file
// copied over another does not open as that key.
inline constexpr size_t kStoreKeySize = 32;

// Nothing when the store key is not 32 bytes or the cipher fails.
std::optional<std::vector<unsigned char>> SealBytes(std::span<const unsigned char> storeKey,
                                                    std::string_view associatedData,
                                                    std::span<const unsigned char> plain);

// Nothing when the blob was not sealed by this store key with this associated data, or is
// damaged.
std::optional<std::vector<unsigned char>> UnsealBytes(std::span<const unsigned char> storeKey,
                                                      std::string_view associatedData,
                                                      std::span<const unsigned char> sealed);

}  // namespace velka
