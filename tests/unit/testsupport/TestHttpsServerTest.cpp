#include <gtest/gtest.h>

#include "TestHttpsServer.h"

namespace velka {
namespace {

// Other suites rely on this server; check that a client trusting only its CA gets through.
TEST(TestHttpsServer, ServesOverTlsTrustedByItsCa) {
    test::TestHttpsServer server;
    server.http().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("pong", "text/plain");
    });
    server.Start();

    httplib::SSLClient client("127.0.0.1", server.port());
    const std::string ca = server.caPem();
    BioPtr bio(BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size())));
    X509_STORE* store = X509_STORE_new();
    X509Ptr caCert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    X509_STORE_add_cert(store, caCert.get());
    client.set_ca_cert_store(store);
    client.enable_server_certificate_verification(true);
    auto res = client.Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "pong");
}

}  // namespace
}  // namespace velka
