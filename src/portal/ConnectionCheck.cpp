#include "portal/ConnectionCheck.h"

#include <stdexcept>

#include "support/CurlEasy.h"

namespace velka {

namespace {

size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

bool CheckPortalConnection(const std::string& baseAddress, const std::string& trustAnchorPath,
                           const std::atomic<bool>* abandon) {
    CurlPtr curl = NewCurlHandle();
    if (curl == nullptr) {
        throw std::runtime_error("Failed to open internet connection");
    }
    return CheckPortalConnection(baseAddress, trustAnchorPath, curl.get(), abandon);
}

bool CheckPortalConnection(const std::string& baseAddress, const std::string& trustAnchorPath,
                           CURL* handle, const std::atomic<bool>* abandon) {
    const std::string address = baseAddress + "/Velka?VelkaPCCheckConnection=true";
    CurlSlistPtr headers(
        curl_slist_append(nullptr,
                          "Content-Type: application/x-www-form-urlencoded; charset: "
                          "UTF-8"));
    if (headers == nullptr) {
        throw std::runtime_error("Failed to open internet connection");
    }
    // Options of an earlier request on the handle go; its connections and TLS sessions stay.
    curl_easy_reset(handle);
    CurlOptionSetter set(handle, UseVerifiedTls(handle, trustAnchorPath));
    // The proxy comes from the environment, as libcurl does by default.
    set(CURLOPT_URL, address.c_str());
    set(CURLOPT_USERAGENT, "velkapc");
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_CONNECTTIMEOUT_MS, 20'000L);
    // A portal that accepts the connection and then stays silent must not hold the start.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, 60L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_WRITEFUNCTION, &DiscardBody);
    set(CURLOPT_NOSIGNAL, 1L);
    CURLcode code = set.code();
    if (abandon != nullptr && code == CURLE_OK) {
        code = AbortWhen(handle, abandon);
    }
    if (code != CURLE_OK) {
        throw std::runtime_error("Failed to open request (libcurl error " + std::to_string(code) +
                                 ")");
    }
    const bool performed = curl_easy_perform(handle) == CURLE_OK;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The list dies here: the handle must not keep pointing at it.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    return performed && status == 200;
}

}  // namespace velka
