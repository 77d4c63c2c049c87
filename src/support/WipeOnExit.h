#pragma once

#include <openssl/crypto.h>

namespace velka {

// Wipes a buffer that held a secret (a password, key bytes) when the scope ends, whichever way
// it ends. Works for std::string, std::wstring and std::vector of bytes.
template <typename Buffer>
class WipeOnExit {
  public:
    explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
    ~WipeOnExit() { OPENSSL_cleanse(buffer_.data(), buffer_.size() * sizeof(*buffer_.data())); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    Buffer& buffer_;
};

}  // namespace velka
