#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CertFactory.h"

namespace velka::test {

// A local HTTPS server on 127.0.0.1 with a certificate from its own test CA (or a deliberately
// bad one). Register handlers on http() before Start(); it stops when destroyed.
class TestHttpsServer {
  public:
    enum class ServerCert { IssuedByTestCa, SelfSigned, Expired, WrongHost };

    explicit TestHttpsServer(ServerCert kind = ServerCert::IssuedByTestCa);
    // A server that refuses clients without a certificate that chains to these anchors; handlers
    // find the client's certificate through the request's SSL object.
    explicit TestHttpsServer(const std::vector<X509*>& clientAnchors);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    httplib::Server& http() { return *server_; }
    void Start();
    void Stop();

    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // PEM of the CA that issued the server certificate (trust anchor for clients).
    std::string caPem() const { return CertToPem(ca_.cert.get()); }

    // Requests answered so far, and the TLS handshakes (one per connection) they came through.
    int requestCount() const;
    int handshakeCount() const;

  private:
    static int CounterIndex();
    static void CountHandshake(const SSL* ssl, int where, int result);

    IssuedCert ca_;
    IssuedCert server_cert_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex countLock_;
    int requests_ = 0;
    int handshakes_ = 0;
};

// The common name of the client certificate the request came with, or "(none)".
std::string ClientCommonName(const httplib::Request& request);

}  // namespace velka::test
