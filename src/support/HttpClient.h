#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "support/CurlEasy.h"

namespace velka {

// A small synchronous HTTPS client for the self-update: plain GET requests, no proxy, server
// certificates always verified (system store plus an optional extra trust anchor). Every failure
// is an HttpClientException whose text names the step, the address and the libcurl error.
// Not thread-safe: one client per thread.
class HttpClient {
  public:
    // extraTrustAnchorPath: PEM certificates trusted besides the system's, or empty.
    explicit HttpClient(std::string extraTrustAnchorPath = "");

    // The response body as received.
    std::string Get(const std::string& address);

    // Writes the body into a new private file (0600) at destinationPath (UTF-8). A failed
    // download may leave a partial file; removing it is the caller's business.
    void Download(const std::string& address, const std::string& destinationPath);

    // The client's libcurl handle, for another request that should reuse its connections, TLS
    // sessions and loaded CA store. Each request of this client resets the handle's options.
    CURL* handle() { return curl_.get(); }

    // Later requests end as failed ("Failed to send request" or "Failed to read response") soon
    // after *abandon becomes true. The flag must outlive the client.
    void AbandonWhen(const std::atomic<bool>* abandon) { abandon_ = abandon; }

  private:
    // Receives the body in chunks; returns false to abort, with a message in error.
    using BodySink = std::function<bool(const char* data, size_t size, std::string& error)>;

    // Runs the request; throws on any failure, including a transfer cut short.
    void SendGet(const std::string& address, const BodySink& sink);
    void Configure(CURLU* url, const std::string& address);

    CurlPtr curl_;
    std::string extraTrustAnchorPath_;
    const std::atomic<bool>* abandon_ = nullptr;
};

}  // namespace velka
