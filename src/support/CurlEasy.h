#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>

namespace velka {

// libcurl handles, each freed once, and the TLS settings every request of the client uses.

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Sets options one after another until one fails; code() is then that failure (or the code it
// started with, when that was one already), and the options after it are left alone.
class CurlOptionSetter {
  public:
    explicit CurlOptionSetter(CURL* handle, CURLcode code = CURLE_OK)
        : handle_(handle), code_(code) {}

    template <typename Value>
    void operator()(CURLoption option, Value value) {
        if (code_ == CURLE_OK) {
            code_ = curl_easy_setopt(handle_, option, value);
        }
    }

    CURLcode code() const { return code_; }

  private:
    CURL* handle_;
    CURLcode code_;
};

// A new easy handle (libcurl's global set-up runs once, first); null when libcurl fails.
CurlPtr NewCurlHandle();

// Server certificates are always verified, host name included, against the system's CA store
// plus the certificates of extraAnchorPath (PEM, may be empty). Only http and https are spoken,
// and redirects are followed only to https. No setting or environment variable relaxes this.
CURLcode UseVerifiedTls(CURL* handle, const std::string& extraAnchorPath);

// Ends the handle's transfers (CURLE_ABORTED_BY_CALLBACK) soon after *abandon becomes true;
// libcurl looks at it at least once a second, also while connecting. The flag must outlive the
// transfers.
CURLcode AbortWhen(CURL* handle, const std::atomic<bool>* abandon);

// The OpenSSL verification result of the last transfer's server certificate.
long TlsVerifyResult(CURL* handle);

}  // namespace velka
