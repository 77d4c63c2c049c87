/*
 * Sets up libcurl: a one-time global initialisation before each new handle, fixed protocol and TLS
 * verification options, an abort hook driven by an atomic flag, and a read of the last
 * verification result. UseVerifiedTls and AbortWhen each register a callback defined here together
 * with a pointer that libcurl passes back to it, so the string or flag pointed to must outlive the
 * handle's transfers.
 */
#include "support/CurlEasy.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <mutex>

#include "support/OpenSslPtr.h"

namespace velka {

namespace {

// Adds the deployment's extra trust anchors to the store libcurl has filled from the system's.
CURLcode AddExtraAnchors(CURL*, void* sslContext, void* anchorPath) {
    // Runs while libcurl builds a connection's SSL context; the store already holds the system
    // anchors, so certificates read here are added beside them.
    const auto* path = static_cast<const std::string*>(anchorPath);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    BioPtr pem(BIO_new_file(path->c_str(), "r"));
    if (pem == nullptr || store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    int added = 0;
    // Reads certificates until PEM_read_bio_X509 finds no more; a file with none, or a certificate
    // the store refuses, fails the connection setup.
    while (X509Ptr cert{PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            return CURLE_SSL_CACERT_BADFILE;
        }
        ++added;
    }
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

int StopWhenAbandoned(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return tells libcurl to abort the transfer.
    return static_cast<const std::atomic<bool>*>(abandon)->load() ? 1 : 0;
}

}  // namespace

CurlPtr NewCurlHandle() {
    static std::once_flag once;
    static CURLcode globalInit = CURLE_OK;
    // The result is kept, so after a failed global set-up every later call returns null without
    // trying again.
    std::call_once(once, [] { globalInit = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (globalInit != CURLE_OK) {
        return CurlPtr();
    }
    return CurlPtr(curl_easy_init());
}

CURLcode UseVerifiedTls(CURL* handle, const std::string& extraAnchorPath) {
    CurlOptionSetter set(handle);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!extraAnchorPath.empty()) {
        // libcurl keeps the pointer: the string belongs to the caller's settings, which outlive
        // the transfer.
        set(CURLOPT_SSL_CTX_FUNCTION, &AddExtraAnchors);
        set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&extraAnchorPath));
    }
    // The first failing option stops the rest, so the anchor callback is installed only when the
    // earlier options all took.
    return set.code();
}

CURLcode AbortWhen(CURL* handle, const std::atomic<bool>* abandon) {
    CURLcode code = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &StopWhenAbandoned);
    if (code == CURLE_OK) {
        code = curl_easy_setopt(handle, CURLOPT_XFERINFODATA,
                                const_cast<void*>(static_cast<const void*>(abandon)));
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    return code;
}

long TlsVerifyResult(CURL* handle) {
    long result = 0;
    curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &result);
    return result;
}

}  // namespace velka
