#include "pkcs11/ModuleCrypto.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <map>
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
    // Fetched together once, then only read: no lock that a fork could leave taken.
    static const std::map<std::string, EVP_MD*> fetched = [] {
        std::map<std::string, EVP_MD*> digests;
        for (const char* each : {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
            digests[each] =
                ModuleCrypto() == nullptr ? nullptr : EVP_MD_fetch(ModuleCrypto(), each, nullptr);
        }
        return digests;
    }();
    const auto found = fetched.find(name);
    return found == fetched.end() ? nullptr : found->second;
}

bool Pkcs1ImplicitRejection() {
    return OpenSSL_version_num() >= 0x30200000L;
}

}  // namespace velka::pkcs11
