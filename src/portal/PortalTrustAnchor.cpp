/*
 * Checks with OpenSSL whether a DER certificate chain leads to the deployment's portal trust
 * anchor for a given host. The anchor file is loaded into a fresh store and the first certificate
 * is taken as the leaf. The remaining certificates become untrusted intermediates, used only to
 * build the path to the anchor.
 */
#include "portal/PortalTrustAnchor.h"

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>

#include "support/OpenSslPtr.h"

namespace velka {

namespace {

X509Ptr ParseDer(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

// 16 bytes hold either an IPv4 or an IPv6 address; only whether the text parses is used.
bool IsIpAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

bool ChainsToTrustAnchor(const std::vector<std::string>& derChain, const std::string& anchorPath,
                         const std::string& host) {
    if (derChain.empty() || anchorPath.empty() || host.empty()) {
        return false;
    }
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), anchorPath.c_str()) != 1) {
        return false;
    }
    X509Ptr leaf = ParseDer(derChain.front());
    X509StackPtr intermediates(sk_X509_new_null());
    if (!leaf || !intermediates) {
        return false;
    }
    for (size_t i = 1; i < derChain.size(); ++i) {
        X509Ptr cert = ParseDer(derChain[i]);
        if (!cert || sk_X509_push(intermediates.get(), cert.get()) == 0) {
            return false;
        }
        cert.release();  // the stack owns it now
    }

    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context ||
        X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
        return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const int named = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // Verification succeeds only when the chain ends at a certificate loaded from the anchor file
    // and the name set above matched.
    return named == 1 && X509_verify_cert(context.get()) == 1;
}

}  // namespace velka
