#include "portal/ConnectionCheck.h"

#include <stdexcept>

#include "support/CurlEasy.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

bool CheckPortalConnection(const std::wstring& baseAddress, const std::string& trustAnchorPath) {
    const std::string address = WideToUtf8(baseAddress) + "/Velka?VelkaPCCheckConnection=true";
    CurlPtr curl = NewCurlHandle();
    CurlSlistPtr headers(
        curl_slist_append(nullptr,
                          "Content-Type: application/x-www-form-urlencoded; charset: "
                          "UTF-8"));
    if (curl == nullptr || headers == nullptr) {
        throw std::runtime_error("Failed to open internet connection");
    }
    CURL* handle = curl.get();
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
    if (const CURLcode code = set.code(); code != CURLE_OK) {
        throw std::runtime_error("Failed to open request (libcurl error " + std::to_string(code) +
                                 ")");
    }
    if (curl_easy_perform(handle) != CURLE_OK) {
        return false;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
}

}  // namespace velka
