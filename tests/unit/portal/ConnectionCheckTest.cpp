/*
 * Tests that the portal connection check passes only when a local HTTPS portal answers 200 over a
 * certificate chain that the anchor file trusts, and that it sends the expected query parameter
 * and content type. CheckedPortal registers a recording handler, starts a TestHttpsServer and
 * writes that server's CA into a temporary home as portal-ca.pem. The handler records what it was
 * asked under a mutex, and tests take that mutex before reading.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "TempHome.h"
#include "TestHttpsServer.h"
#include "portal/ConnectionCheck.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::TempHome;
using test::TestHttpsServer;
using test::WriteFileBytes;

// A portal that answers the check with a chosen status and remembers what it was asked.
class CheckedPortal {
  public:
    explicit CheckedPortal(
        int status, TestHttpsServer::ServerCert cert = TestHttpsServer::ServerCert::IssuedByTestCa)
        : server(cert) {
        server.http().Get("/VelkaV2/Velka",
                          [this, status](const httplib::Request& req, httplib::Response& res) {
                              // The handler runs on the server's thread, so it writes the recorded
                              // fields only while holding the lock.
                              std::lock_guard<std::mutex> guard(lock);
                              query = req.get_param_value("VelkaPCCheckConnection");
                              contentType = req.get_header_value("Content-Type");
                              res.status = status;
                          });
        server.Start();
        // Check reads this anchor file, so it must be written before any Check call.
        WriteFileBytes(home / "portal-ca.pem", server.caPem());
    }

    bool Check() {
        return CheckPortalConnection(server.origin() + "/VelkaV2", home / "portal-ca.pem");
    }

    TempHome home;
    // Members are destroyed in reverse order, so the server stops before the temporary home is
    // removed.
    TestHttpsServer server;
    std::mutex lock;
    std::string query;
    std::string contentType;
};

class ConnectionStatusTest : public testing::TestWithParam<int> {};

TEST_P(ConnectionStatusTest, PassesOnlyOn200) {
    CheckedPortal portal(GetParam());
    // Only 200 passes; 204, 404 and 500 must fail even though the request reached the handler.
    EXPECT_EQ(portal.Check(), GetParam() == 200);
    std::lock_guard<std::mutex> guard(portal.lock);
    EXPECT_EQ(portal.query, "true");
    // The exact text is expected, including the colon after "charset".
    EXPECT_EQ(portal.contentType, "application/x-www-form-urlencoded; charset: UTF-8");
}

INSTANTIATE_TEST_SUITE_P(Statuses, ConnectionStatusTest, testing::Values(200, 204, 404, 500));

TEST(ConnectionCheckTest, UntrustedOrAbsentPortalFails) {
    CheckedPortal selfSigned(200, TestHttpsServer::ServerCert::SelfSigned);
    // A self-signed certificate does not chain to the test CA that the anchor holds.
    EXPECT_FALSE(selfSigned.Check());

    CheckedPortal trusted(200);
    // Without the deployment's anchor the test CA is not trusted.
    EXPECT_FALSE(CheckPortalConnection(trusted.server.origin() + "/VelkaV2", ""));
    trusted.server.Stop();
    // With nothing listening, the check returns false instead of throwing.
    EXPECT_FALSE(trusted.Check());
}

}  // namespace
}  // namespace velka
