/*
 * Runs blocking GET requests through one reused libcurl handle and turns every outcome into either
 * a normal return or an HttpClientException naming the step. Get and both Download overloads go
 * through SendGet, which parses the address, calls Configure to reset and set the handle, then
 * runs the transfer with a Transfer record shared with the write and progress callbacks. The
 * callbacks only set flags or an error text in that record. After the transfer, SendGet reads
 * those flags in a fixed order to choose the message. Downloads add a body sink that opens the
 * file on the first chunk, counts bytes and finally fsyncs.
 */
#include "support/HttpClient.h"

#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/FileBytes.h"
#include "support/ProtectedFiles.h"

namespace velka {

namespace {

// Appended to messages: for example, a code of 6 gives " (libcurl error 6)".
std::string LibcurlError(CURLcode code) {
    return " (libcurl error " + std::to_string(static_cast<int>(code)) + ")";
}

// What the user can do about a certificate the client refused.
std::string CertificateHint(CURLcode code, long verifyResult) {
    // Hints are given only for a refused peer certificate; every other code gets no suffix.
    if (code != CURLE_PEER_FAILED_VERIFICATION) {
        return "";
    }
    // verifyResult is the chain check's result; for example, X509_V_ERR_CERT_HAS_EXPIRED selects
    // the validity hint, and any result not listed falls to the untrusted-CA hint.
    switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return " [server cert is expired or not yet valid]";
        // libcurl checks the host name itself once the chain has verified, and leaves the
        // result it started with (unspecified) when that check fails.
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return " [server cert CN/SAN does not match the host]";
        default:
            return " [server cert is not from a trusted CA; for test env set "
                   "VELKA_ALLOW_INSECURE_TLS_FOR_TEST to 1]";
    }
}

// Any 2xx counts as success; 3xx are followed by libcurl and never reach here as a final answer
// when redirects succeed.
bool IsSuccessStatus(long status) {
    return status >= 200 && status <= 299;
}

// These failures name the host rather than the whole address in SendGet's message.
bool IsConnectFailure(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
           code == CURLE_COULDNT_RESOLVE_PROXY;
}

// State of one transfer, shared with libcurl's write callback.
struct Transfer {
    // Asked from the write callback for the response code of the answer being received.
    CURL* handle;
    const std::function<bool(const char*, size_t, std::string&)>* sink;
    const HttpClient::DownloadProgress* progress = nullptr;
    // Set when a non-2xx answer's body began, so SendGet reports the status rather than libcurl's
    // write error.
    bool statusRefused = false;
    bool cancelled = false;
    // Filled by the sink when it refuses a chunk; it takes precedence over the status and libcurl
    // code.
    std::string sinkError;
};

int ReportProgress(void* userData, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(userData);
    // Negative counts are clamped to 0 before the unsigned conversion.
    if (!(*transfer->progress)(static_cast<uint64_t>(std::max<curl_off_t>(received, 0)),
                               static_cast<uint64_t>(std::max<curl_off_t>(total, 0)))) {
        transfer->cancelled = true;
        return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

size_t ReceiveBody(char* data, size_t size, size_t count, void* userData) {
    auto* transfer = static_cast<Transfer*>(userData);
    long status = 0;
    // The code is read on every chunk, so a non-2xx answer is refused before its first byte
    // reaches the sink; 0 means no status is known yet.
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // An error page is never taken for the body asked for.
    if (status != 0 && !IsSuccessStatus(status)) {
        transfer->statusRefused = true;
        // Returning fewer bytes than offered makes libcurl stop the transfer with a write error.
        return 0;
    }
    return (*transfer->sink)(data, size * count, transfer->sinkError) ? size * count : 0;
}

}  // namespace

HttpClient::HttpClient(std::string extraTrustAnchorPath)
    : curl_(NewCurlHandle()), extraTrustAnchorPath_(std::move(extraTrustAnchorPath)) {
    // Without a handle no request can run, so construction fails instead of leaving a half-made
    // client.
    if (curl_ == nullptr) {
        throw HttpClientException("Failed to open internet connection");
    }
}

void HttpClient::Configure(CURLU* url, const std::string& address) {
    CURL* handle = curl_.get();
    // Clears every option of the previous request, including ones set by other code through
    // handle(), so each request starts from the same settings.
    curl_easy_reset(handle);
    // The setter collects the result of each option; set.code() below is checked once instead of
    // after every call.
    CurlOptionSetter set(handle, UseVerifiedTls(handle, extraTrustAnchorPath_));
    set(CURLOPT_CURLU, url);
    set(CURLOPT_USERAGENT, "HttpClient");
    set(CURLOPT_PROXY, "");  // direct, whatever the environment says
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_NOSIGNAL, 1L);
    // Bounds in place of a stack's default time-outs: a silent server must not hang the start.
    set(CURLOPT_CONNECTTIMEOUT, 60L);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, 60L);
    set(CURLOPT_WRITEFUNCTION, &ReceiveBody);
    CURLcode code = set.code();
    if (abandon_ != nullptr && code == CURLE_OK) {
        // Hooked only when a flag was given and the other options took; a failure here ends the
        // request like any other option failure.
        code = AbortWhen(handle, abandon_);
    }
    if (code != CURLE_OK) {
        throw HttpClientException("Failed to open request: " + address + LibcurlError(code));
    }
}

void HttpClient::SendGet(const std::string& address, const BodySink& sink,
                         const DownloadProgress* progress) {
    CurlUrlPtr url(curl_url());
    char* scheme = nullptr;
    char* host = nullptr;
    // An address holding a NUL is refused because c_str() would silently cut it short. The scheme
    // and host are fetched only when the whole URL parsed.
    const bool parsed = url != nullptr && address.find('\0') == std::string::npos &&
                        curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
                        curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    // Copied before curl_free releases the parts; the host is kept for the connect-failure
    // message.
    const std::string schemeText = scheme != nullptr ? scheme : "";
    const std::string hostText = host != nullptr ? host : "";
    curl_free(scheme);
    curl_free(host);
    if (!parsed || (schemeText != "http" && schemeText != "https")) {
        throw HttpClientException("Failed to parse URL: " + address);
    }

    Configure(url.get(), address);
    CURL* handle = curl_.get();
    Transfer transfer{handle, &sink, nullptr, false, false, {}};
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // The progress callback is hooked only when a non-empty function was passed; NOPROGRESS 0 is
    // what makes libcurl call it.
    if (progress != nullptr && *progress) {
        transfer.progress = progress;
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &ReportProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode code = curl_easy_perform(handle);
    // Checked first: a stop asked for by the caller is reported as DownloadCancelled, not as the
    // abort error libcurl returns.
    if (transfer.cancelled) {
        throw DownloadCancelled();
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    if (!transfer.sinkError.empty()) {
        throw HttpClientException(transfer.sinkError);
    }
    // A transfer that completed with a non-2xx status is refused too, for example a 404 with an
    // empty body that never reached ReceiveBody.
    if (transfer.statusRefused || (code == CURLE_OK && status != 0 && !IsSuccessStatus(status))) {
        throw HttpClientException("Unexpected HTTP status " + std::to_string(status) +
                                  " for URL: " + address);
    }
    if (code == CURLE_OK) {
        return;
    }
    if (IsConnectFailure(code)) {
        throw HttpClientException("Failed to connect host: " + hostText + LibcurlError(code));
    }
    // No status means no answer began (TLS or send failure), so the certificate hint applies only
    // here.
    if (status == 0) {
        throw HttpClientException("Failed to send request: " + address + LibcurlError(code) +
                                  CertificateHint(code, TlsVerifyResult(handle)));
    }
    // The answer began but did not arrive whole (reset, time-out, shorter than announced).
    throw HttpClientException("Failed to read response: " + address + LibcurlError(code));
}

std::string HttpClient::Get(const std::string& address) {
    std::string body;
    // This sink never refuses a chunk, so failures come only from the transfer or the status.
    SendGet(address, [&body](const char* data, size_t size, std::string&) {
        body.append(data, size);
        return true;
    });
    return body;
}

void HttpClient::Download(const std::string& address, const std::string& destinationPath,
                          const DownloadProgress& progress) {
    UniqueFd file;
    // The file is created when the first bytes of a successful answer arrive.
    DownloadInto(address, destinationPath, progress, [&]() {
        // The file is made only once; a status refusal stops the transfer before the sink runs, so
        // no file is created for an error page.
        if (!file) {
            file = CreateProtectedFile(destinationPath);
        }
        return file.get();
    });
}

void HttpClient::Download(const std::string& address, int destinationFd,
                          const std::string& destination, const DownloadProgress& progress) {
    // The caller's descriptor is used as is and is not closed here.
    DownloadInto(address, destination, progress, [destinationFd] { return destinationFd; });
}

void HttpClient::DownloadInto(const std::string& address, const std::string& destination,
                              const DownloadProgress& progress,
                              const std::function<int()>& openFile) {
    int fd = -1;
    size_t total = 0;
    SendGet(
        address,
        [&](const char* data, size_t size, std::string& error) {
            // openFile is asked only while fd is unset; a negative result fails the first chunk
            // and stops the transfer.
            if (fd < 0 && (fd = openFile()) < 0) {
                error = "Failed to create file securely: " + destination;
                return false;
            }
            if (!WriteAll(fd, {reinterpret_cast<const unsigned char*>(data), size})) {
                error = "Failed to write file: " + destination;
                return false;
            }
            total += size;
            return true;
        },
        &progress);
    // A successful answer with no body is refused, since an empty file is never a valid download.
    if (total == 0) {
        throw HttpClientException("The downloaded file is empty(0KB)");
    }
    // The file may become the client's executable: it must be on disk before anyone renames it.
    if (::fsync(fd) != 0) {
        throw HttpClientException("Failed to write file: " + destination);
    }
}

}  // namespace velka
