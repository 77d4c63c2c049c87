/*
 * Tests HttpClient against a local HTTPS server that each fixture starts, whose CA certificate is
 * written under a temporary home and handed to the client as an extra trust anchor. The fixture
 * registers the same fixed routes before starting the server: a text body, a redirect, an empty
 * 204, a 404 page and a transfer cut short. Failure tests run a call through FailureOf, which
 * returns the HttpClientException message. They compare the exact text the client builds for
 * status, parse, connect, read and send errors, with libcurl codes and certificate hints. A
 * parameterised subclass reruns the fixture with certificates the client must refuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TempHome.h"
#include "TestHttpsServer.h"
#include "support/FatalError.h"
#include "support/HttpClient.h"

namespace velka {
namespace {

using test::FileMode;
using test::ReadFileBytes;
using test::TempHome;
using test::TestHttpsServer;
using test::WriteFileBytes;
using testing::AnyOf;
using testing::Eq;
using testing::HasSubstr;

// A portal with a few fixed answers, trusted through its CA written as the extra anchor.
class HttpClientTest : public testing::Test {
  protected:
    // The certificate kind is a constructor argument so that CertificateHintTest can pass its own;
    // the default is one the written CA vouches for.
    explicit HttpClientTest(
        TestHttpsServer::ServerCert cert = TestHttpsServer::ServerCert::IssuedByTestCa)
        : server(cert) {
        auto& http = server.http();
        // The body keeps its leading blank and CRLF, so the tests can see that the client hands
        // back the bytes untrimmed.
        http.Get("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(" 1.0.3\r\n", "text/plain");
        });
        // Get on /moved must return the /text body, so the client follows this redirect.
        http.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/text");
        });
        // A 204 carries no body: Get yields an empty string, while Download refuses it as an empty
        // file.
        http.Get("/nothing",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // The HTML body never reaches the caller, because a 404 makes both Get and Download throw
        // with the status and the URL.
        http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>not here</html>", "text/html");
        });
        // Announces 1000 bytes, sends 100 and drops the connection.
        http.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            // The provider is first called at offset 0 and writes 100 bytes; the next call, at
            // offset 100, returns false and ends the response 900 bytes short of the announced
            // 1000.
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                             return false;
                                         }
                                         sink.write(std::string(100, 'x').data(), 100);
                                         return true;
                                     });
        });
        // Start comes after all routes are registered, and caPem is read only once the server
        // runs.
        server.Start();
        WriteFileBytes(home / "portal-ca.pem", server.caPem());
    }

    // Every URL is built on this fixture's server origin, so the tests never reach another host.
    std::string Url(const std::string& path) const { return server.origin() + path; }

    // The message of the HttpClientException that call throws, or a test failure.
    template <typename Call>
    std::string FailureOf(Call call) {
        // Only HttpClientException is caught, so any other exception escapes and fails the test; a
        // call that returns normally records a failure and yields an empty string.
        try {
            call();
        } catch (const HttpClientException& error) {
            return error.what();
        }
        ADD_FAILURE() << "no HttpClientException";
        return "";
    }

    // Members are built in declaration order: home exists before client, whose CA path lies inside
    // it.
    TempHome home;
    TestHttpsServer server;
    HttpClient client{home / "portal-ca.pem"};
};

TEST_F(HttpClientTest, GetReturnsTheBodyAsReceived) {
    EXPECT_EQ(client.Get(Url("/text")), " 1.0.3\r\n");
    EXPECT_EQ(client.Get(Url("/moved")), " 1.0.3\r\n");
    EXPECT_EQ(client.Get(Url("/nothing")), "");
}

// Mode 0600 shows that only the owner can read or write the downloaded file.
TEST_F(HttpClientTest, DownloadWritesAPrivateFile) {
    const std::string target = home / "velkapc.dl";
    client.Download(Url("/text"), target);
    EXPECT_EQ(ReadFileBytes(target), " 1.0.3\r\n");
    EXPECT_EQ(FileMode(target), 0600u);
}

// Download rejects a zero-byte body even though the 204 status itself is a success.
TEST_F(HttpClientTest, EmptyDownloadFails) {
    EXPECT_EQ(FailureOf([&] { client.Download(Url("/nothing"), home / "velkapc.dl"); }),
              "The downloaded file is empty(0KB)");
}

// Get and Download give the same message with the status and full URL, and no target file is left
// behind after the failed status.
TEST_F(HttpClientTest, ErrorStatusFailsAndWritesNothing) {
    const std::string expected = "Unexpected HTTP status 404 for URL: " + Url("/missing");
    EXPECT_EQ(FailureOf([&] { client.Get(Url("/missing")); }), expected);
    EXPECT_EQ(FailureOf([&] { client.Download(Url("/missing"), home / "velkapc.dl"); }), expected);
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc.dl"));
}

TEST_F(HttpClientTest, TransferCutShortFails) {
    // The message names libcurl's own code, which depends on the release: Debian 12's libcurl
    // calls a body cut short a partial file (18), Debian 13's a receive error (56).
    const std::string prefix = "Failed to read response: " + Url("/cut") + " (libcurl error ";
    // Either libcurl code is accepted, so the test passes on both releases; both calls must throw
    // rather than return the 100 bytes that did arrive.
    const auto cutShort = AnyOf(Eq(prefix + "18)"), Eq(prefix + "56)"));
    EXPECT_THAT(FailureOf([&] { client.Get(Url("/cut")); }), cutShort);
    EXPECT_THAT(FailureOf([&] { client.Download(Url("/cut"), home / "velkapc.dl"); }), cutShort);
}

// An address without a scheme and a file URL are both refused with the same parse message, which
// quotes the address exactly as given.
TEST_F(HttpClientTest, AddressWithoutSchemeFailsToParse) {
    const std::string address = "127.0.0.1:" + std::to_string(server.port()) + "/text";
    EXPECT_EQ(FailureOf([&] { client.Get(address); }), "Failed to parse URL: " + address);
    EXPECT_EQ(FailureOf([&] { client.Get("file:///etc/passwd"); }),
              "Failed to parse URL: file:///etc/passwd");
}

TEST_F(HttpClientTest, UnreachableHostFailsToConnect) {
    // The URL is built before Stop, so it holds the port that is then closed; the message names
    // only the host, not the URL.
    const std::string address = Url("/text");
    server.Stop();
    EXPECT_EQ(FailureOf([&] { client.Get(address); }),
              "Failed to connect host: 127.0.0.1 (libcurl error 7)");
}

// Both spellings point at a port where no proxy listens, so the fetch can succeed only if the
// client ignores the proxy taken from the environment.
TEST_F(HttpClientTest, IgnoresTheEnvironmentsProxy) {
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    const std::string body = client.Get(Url("/text"));
    // The variables are removed before the checks so that later tests in the same process do not
    // inherit them once Get has returned.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    EXPECT_EQ(body, " 1.0.3\r\n");
}

TEST_F(HttpClientTest, WithoutTheAnchorTheTestCaIsNotTrusted) {
    // A client built without an anchor has only the system store, which does not hold the test CA;
    // HasSubstr is used because the full hint goes on to name the override variable.
    HttpClient systemOnly;
    EXPECT_THAT(FailureOf([&] { systemOnly.Get(Url("/text")); }),
                HasSubstr("[server cert is not from a trusted CA"));
}

// hint is the bracketed text the client appends after the libcurl code for that certificate fault,
// and it includes its leading space.
struct CertificateCase {
    TestHttpsServer::ServerCert cert;
    const char* hint;
};

class CertificateHintTest : public HttpClientTest,
                            public testing::WithParamInterface<CertificateCase> {
  protected:
    // GetParam can already be called in the constructor, so each case starts its server with its
    // own certificate kind.
    CertificateHintTest() : HttpClientTest(GetParam().cert) {}
};

// Every refused certificate fails at the send step with libcurl code 60, and only the hint tells
// the cases apart.
TEST_P(CertificateHintTest, RefusedCertificateFailsAtSendingWithItsHint) {
    EXPECT_EQ(FailureOf([&] { client.Get(Url("/text")); }),
              "Failed to send request: " + Url("/text") + " (libcurl error 60)" + GetParam().hint);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateHintTest,
    testing::Values(CertificateCase{TestHttpsServer::ServerCert::SelfSigned,
                                    " [server cert is not from a trusted CA; for test env set "
                                    "VELKA_ALLOW_INSECURE_TLS_FOR_TEST to 1]"},
                    CertificateCase{TestHttpsServer::ServerCert::WrongHost,
                                    " [server cert CN/SAN does not match the host]"},
                    CertificateCase{TestHttpsServer::ServerCert::Expired,
                                    " [server cert is expired or not yet valid]"}));

}  // namespace
}  // namespace velka
