#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/OpenSslPtr.h"

namespace velka::pkcs11 {

// The private keys the module opened, kept so that the next signature does not reach the
// keyring and unseal the key file again. A key is forgotten when the store changes (another
// generation of the token's objects), when the keyring says its item is locked (asked at most
// once per kKeyringCheckInterval), at C_Finalize (with the module), and after kIdleLimit without
// use. OpenSSL clears a key's private numbers when its last reference goes; an operation under
// way holds its own reference.
class OpenedKeys {
  public:
    static constexpr std::chrono::minutes kIdleLimit{5};
    static constexpr std::chrono::seconds kKeyringCheckInterval{1};

    OpenedKeys() = default;
    ~OpenedKeys();
    OpenedKeys(const OpenedKeys&) = delete;
    OpenedKeys& operator=(const OpenedKeys&) = delete;

    // A new reference to the key kept under that name for the store's generation; null when
    // none is. keyringCheckDue: the keyring should be asked whether it is still unlocked
    // (Confirmed or ForgetAll with its answer) before the key is used.
    EvpPkeyPtr Find(const std::string& keyName, uint64_t generation, bool& keyringCheckDue);
    void Keep(const std::string& keyName, uint64_t generation, EVP_PKEY* key);
    // The keyring answered that the store key is still there for the taking.
    void Confirmed();
    void ForgetAll();

  private:
    void ForgetIdle();

    struct Kept {
        EvpPkeyPtr key;
        uint64_t generation = 0;
        std::chrono::steady_clock::time_point lastUse;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Kept> keys_;
    std::chrono::steady_clock::time_point confirmedAt_;
    bool stopping_ = false;
    std::thread idleWatch_;  // runs while keys are kept
};

}  // namespace velka::pkcs11
