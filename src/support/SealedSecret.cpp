#include "support/SealedSecret.h"

#include <openssl/rand.h>
#include <sys/mman.h>

#include <optional>
#include <stdexcept>

#include "support/Aead.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

// The process key: drawn once before the client starts, wiped when the process ends. It lives in
// a page of its own that is left out of core dumps and locked against swapping, so that neither
// a dump nor the swap area holds it beside the sealed secrets.
class ProcessKey {
  public:
    ProcessKey() {
        page_ =
            ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page_ == MAP_FAILED) {
            throw std::runtime_error("Failed to generate key and IV");
        }
        ::madvise(page_, kPageBytes, MADV_DONTDUMP);
        // A user whose locked-memory limit is used up still gets a key; it may then be swapped.
        locked_ = ::mlock(page_, kPageBytes) == 0;
        if (RAND_bytes(static_cast<unsigned char*>(page_), static_cast<int>(kAeadKeySize)) != 1) {
            throw std::runtime_error("Failed to generate key and IV");
        }
    }
    ~ProcessKey() {
        WipeSecret(std::span<unsigned char>(static_cast<unsigned char*>(page_), kPageBytes));
        if (locked_) {
            ::munlock(page_, kPageBytes);
        }
        ::munmap(page_, kPageBytes);
    }
    ProcessKey(const ProcessKey&) = delete;
    ProcessKey& operator=(const ProcessKey&) = delete;

    std::span<const unsigned char> bytes() const {
        return {static_cast<const unsigned char*>(page_), kAeadKeySize};
    }
    // Where the key lies, for the check that it is kept out of dumps.
    const void* address() const { return page_; }

  private:
    static constexpr size_t kPageBytes = 4096;

    void* page_ = nullptr;
    bool locked_ = false;
};

const ProcessKey kProcessKey;

std::span<const unsigned char> Bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::vector<unsigned char> SealUnderProcessKey(std::string_view secret) {
    std::optional<std::vector<unsigned char>> sealed =
        AeadSeal(kProcessKey.bytes(), {}, Bytes(secret));
    if (!sealed) {
        throw std::runtime_error("Failed to encrypt data");
    }
    return std::move(*sealed);
}

std::string OpenUnderProcessKey(std::span<const unsigned char> sealed) {
    if (sealed.size() < kAeadOverhead) {
        throw std::runtime_error("No sealed password to open");
    }
    std::optional<std::vector<unsigned char>> plain = AeadOpen(kProcessKey.bytes(), {}, sealed);
    if (!plain) {
        throw std::runtime_error("Failed to finalize decryption");
    }
    WipeOnExit wipe(*plain);
    return std::string(plain->begin(), plain->end());
}

const void* ProcessKeyAddress() {
    return kProcessKey.address();
}

void SealedSecret::Set(std::string secret) {
    WipeOnExit wipe(secret);
    sealed_ = SealUnderProcessKey(secret);
}

std::string SealedSecret::Open() const {
    return OpenUnderProcessKey(sealed_);
}

}  // namespace velka
