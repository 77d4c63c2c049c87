#pragma once

#include <openssl/crypto.h>

#include <span>

namespace velka {

// The one way a secret (a password, key bytes, a hash key) leaves memory: overwritten where it
// stood. A growable buffer (std::string, std::vector of bytes) is overwritten over
// its whole capacity, since a shorter value may have been written over a longer one, and is left
// empty.
template <typename Buffer>
concept ResizableBuffer = requires(Buffer& buffer) {
    buffer.capacity();
    buffer.resize(0);
};

template <ResizableBuffer Buffer>
void WipeSecret(Buffer& buffer) noexcept {
    buffer.resize(buffer.capacity());
    OPENSSL_cleanse(buffer.data(), buffer.size() * sizeof(*buffer.data()));
    buffer.clear();
}

// A fixed buffer is overwritten in place.
inline void WipeSecret(std::span<unsigned char> bytes) noexcept {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Wipes a buffer that held a secret when the scope ends, whichever way it ends.
template <typename Buffer>
class WipeOnExit {
  public:
    explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
    ~WipeOnExit() { WipeSecret(buffer_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    Buffer& buffer_;
};

}  // namespace velka
