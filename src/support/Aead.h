#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velka {

// The client's one authenticated cipher, for everything it seals itself (the store's keys on
// disk, secrets in memory): AES-256-GCM under a 32-byte key. A sealed blob is a fresh random
// 12-byte nonce, then the ciphertext (as long as the plain bytes), then the 16-byte tag. The
// associated data is bound to the blob without being part of it: the blob opens only with the
// same associated data.
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadOverhead = 12 + 16;  // nonce and tag

// Nothing when the key is not kAeadKeySize bytes or the cipher fails.
std::optional<std::vector<unsigned char>> AeadSeal(std::span<const unsigned char> key,
                                                   std::string_view associatedData,
                                                   std::span<const unsigned char> plain);

// Nothing when the blob was not sealed under this key with this associated data, is damaged or
// too short; nothing of the plain bytes is left in memory then.
std::optional<std::vector<unsigned char>> AeadOpen(std::span<const unsigned char> key,
                                                   std::string_view associatedData,
                                                   std::span<const unsigned char> sealed);

}  // namespace velka
