#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/CurlEasy.h"

namespace velka {

// A failed transfer, its text naming the step, the address and the libcurl error. Not a
// FatalError (support/FatalError.h): a portal that cannot be reached never ends the application.
// It stays inside the start's network work, whose every caller catches it and goes on: the
// connection check counts it as no answer, the update check logs it and the start continues.
class HttpClientException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A download stopped because its progress callback asked for it.
class DownloadCancelled : public HttpClientException {
  public:
    DownloadCancelled() : HttpClientException("The download was cancelled") {}
};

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

    // Told while a download runs, from the downloading thread: the bytes received so far and the
    // size the server announced (0 when it did not say). Returning false stops the download; it
    // is also asked about once a second while no data arrives, so a stop is never held up by a
    // silent server.
    using DownloadProgress = std::function<bool(uint64_t received, uint64_t total)>;

    // Writes the body into a new private file (0600) at destinationPath (UTF-8). A failed or
    // stopped download may leave a partial file; removing it is the caller's business. A stop
    // asked for by progress throws DownloadCancelled.
    void Download(const std::string& address, const std::string& destinationPath,
                  const DownloadProgress& progress = {});
    // The same into a file the caller has created and holds open for writing (destination names
    // it in messages); the file is flushed to disk before this returns.
    void Download(const std::string& address, int destinationFd, const std::string& destination,
                  const DownloadProgress& progress = {});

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
    void SendGet(const std::string& address, const BodySink& sink,
                 const DownloadProgress* progress = nullptr);
    void Configure(CURLU* url, const std::string& address);
    // Writes the body into the file openFile gives (asked when the first bytes arrive; -1 when
    // it cannot be made) and flushes it.
    void DownloadInto(const std::string& address, const std::string& destination,
                      const DownloadProgress& progress, const std::function<int()>& openFile);

    CurlPtr curl_;
    std::string extraTrustAnchorPath_;
    const std::atomic<bool>* abandon_ = nullptr;
};

}  // namespace velka
