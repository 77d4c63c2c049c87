#include "TestHttpsServer.h"

#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>

namespace velka::test {

namespace {

IssuedCert MakeTestCa() {
    CertSpec params;
    params.subject = {{"O", "Velka Test"}, {"CN", "Velka Test Portal CA"}};
    params.serialHex = "0A01";
    params.isCa = true;
    params.keyIndex = 1;
    return MakeCertificate(params);
}

IssuedCert MakeServerCert(TestHttpsServer::ServerCert kind, const IssuedCert& ca) {
    using Kind = TestHttpsServer::ServerCert;
    CertSpec params;
    params.subject = {{"CN", kind == Kind::WrongHost ? "portal.invalid" : "127.0.0.1"}};
    params.subjectAltName =
        kind == Kind::WrongHost ? "DNS:portal.invalid" : "IP:127.0.0.1,DNS:localhost";
    params.serialHex = "0A02";
    params.isCa = false;
    params.keyIndex = 3;
    if (kind == Kind::Expired) {
        // Expired uses the real clock: valid from ten days ago until one day ago.
        params.notBefore = std::time(nullptr) - 10 * 24 * 3600;
        params.notAfter = std::time(nullptr) - 24 * 3600;
    }
    return MakeCertificate(params, kind == Kind::SelfSigned ? nullptr : &ca);
}

}  // namespace

TestHttpsServer::TestHttpsServer(ServerCert kind)
    : ca_(MakeTestCa()), server_cert_(MakeServerCert(kind, ca_)) {
    server_ = std::make_unique<httplib::SSLServer>(server_cert_.cert.get(), server_cert_.key.get());
    if (!server_->is_valid()) {
        throw std::runtime_error("test HTTPS server could not be set up");
    }
    // Counted before the handler runs, so that a client which has its answer sees its request
    // counted.
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
        std::lock_guard<std::mutex> lock(countLock_);
        ++requests_;
        // Unhandled lets routing go on to the registered handler.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    SSL_CTX* context = server_->ssl_context();
    SSL_CTX_set_ex_data(context, CounterIndex(), this);
    SSL_CTX_set_info_callback(context, &CountHandshake);
}

int TestHttpsServer::CounterIndex() {
    // The static is initialised once per process, so all servers share one ex-data slot.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void TestHttpsServer::CountHandshake(const SSL* ssl, int where, int) {
    // The info callback fires many times per handshake; only the start is counted.
    if ((where & SSL_CB_HANDSHAKE_START) == 0) {
        return;
    }
    auto* server =
        static_cast<TestHttpsServer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CounterIndex()));
    std::lock_guard<std::mutex> lock(server->countLock_);
    ++server->handshakes_;
}

int TestHttpsServer::requestCount() const {
    std::lock_guard<std::mutex> lock(countLock_);
    return requests_;
}

int TestHttpsServer::handshakeCount() const {
    std::lock_guard<std::mutex> lock(countLock_);
    return handshakes_;
}

// This constructor installs neither counter, so requestCount and handshakeCount stay 0 for such a
// server.
TestHttpsServer::TestHttpsServer(const std::vector<X509*>& clientAnchors)
    : ca_(MakeTestCa()), server_cert_(MakeServerCert(ServerCert::IssuedByTestCa, ca_)) {
    // The server takes the store over.
    X509_STORE* anchors = X509_STORE_new();
    for (X509* anchor : clientAnchors) {
        X509_STORE_add_cert(anchors, anchor);
    }
    server_ = std::make_unique<httplib::SSLServer>(server_cert_.cert.get(), server_cert_.key.get(),
                                                   anchors);
    if (!server_->is_valid()) {
        throw std::runtime_error("test HTTPS server could not be set up");
    }
}

TestHttpsServer::~TestHttpsServer() {
    Stop();
}

void TestHttpsServer::Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test HTTPS server could not bind to 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits at most 500 × 2 ms, about one second, for the listener. It returns without an error if
    // the server is still not running.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void TestHttpsServer::Stop() {
    // Only a started server has a joinable thread. Stop on a server that never started, or a
    // second Stop, does nothing.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string ClientCommonName(const httplib::Request& request) {
    // get1 adds a reference that is released once the name is read. A name longer than 255 bytes
    // is cut short.
    X509* peer = SSL_get1_peer_certificate(request.ssl);
    if (peer == nullptr) {
        return "(none)";
    }
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
}

}  // namespace velka::test
