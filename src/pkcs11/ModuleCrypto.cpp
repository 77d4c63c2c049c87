#include "pkcs11/ModuleCrypto.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <map>
#include <mutex>
#include <string>

namespace velka::pkcs11 {

OSSL_LIB_CTX* ModuleCrypto() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        // A context without a provider fetches nothing: every operation then fails cleanly.
        if (made != nullptr && OSSL_PROVIDER_load(made, "default") == nullptr) {
            OSSL_LIB_CTX_free(made);
            made = nullptr;
        }
        return made;
    }();
    return context;
}

const EVP_MD* ModuleDigest(const char* name) {
    static std::mutex mutex;
    static std::map<std::string, EVP_MD*> fetched;
    const std::lock_guard lock(mutex);
    auto [found, added] = fetched.try_emplace(name, nullptr);
    if (added && ModuleCrypto() != nullptr) {
        found->second = EVP_MD_fetch(ModuleCrypto(), name, nullptr);
    }
    return found->second;
}

bool Pkcs1ImplicitRejection() {
    return OpenSSL_version_num() >= 0x30200000L;
}

}  // namespace velka::pkcs11
