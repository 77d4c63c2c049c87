#include "support/CryptoProviders.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <mutex>

namespace velka {

void PrepareCryptoProviders() {
    // Loaded once for the process and kept; a provider that failed to load is tried again.
    static std::mutex lock;
    static OSSL_PROVIDER* defaultProvider = nullptr;
    static OSSL_PROVIDER* legacyProvider = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // The default provider first: loading any provider explicitly stops OpenSSL from loading
    // the default one on its own.
    if (defaultProvider == nullptr) {
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    }
    if (legacyProvider == nullptr) {
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    }
    EVP_default_properties_enable_fips(nullptr, 0);
}

}  // namespace velka
