#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "TempHome.h"
#include "TestDeployment.h"
#include "TestHttpsServer.h"
#include "portal/ConnectionCheck.h"
#include "portal/PortalStartQueries.h"
#include "portal/VersionQueries.h"
#include "support/FatalError.h"
#include "support/HttpClient.h"
#include "support/TextEncoding.h"
#include "support/UniqueFd.h"

namespace velka {
namespace {

using test::TempHome;
using test::TestHttpsServer;

// A portal whose check and version answers can be set, and which counts its TLS handshakes.
class PortalStartQueriesTest : public testing::Test {
  protected:
    PortalStartQueriesTest() {
        server.http().Get("/VelkaV2/Velka",
                          [this](const auto&, auto& res) { res.status = checkStatus.load(); });
        server.http().Get("/VelkaV2/velkapfx/version", [this](const auto&, auto& res) {
            res.status = versionStatus.load();
            res.set_content("1.0.3", "text/plain");
        });
        server.Start();
        settings =
            test::WriteTestDeployment(home.path(), server.origin(), server.caPem(), server.caPem());
    }

    TempHome home;
    TestHttpsServer server;
    std::atomic<int> checkStatus{200};
    std::atomic<int> versionStatus{200};
    DeploymentSettings settings;
};

// Both run at once, each on its own connection: the start waits for the longer, not the sum.
TEST_F(PortalStartQueriesTest, CheckAndVersionQueryRunSideBySide) {
    {
        PortalStartQueries queries(settings);
        EXPECT_EQ(queries.baseAddress(), server.origin() + "/VelkaV2");
        EXPECT_TRUE(queries.PortalAnswered());
        EXPECT_TRUE(queries.ConnectionChecked());
        EXPECT_EQ(queries.TakeServerVersion(), "1.0.3");
        EXPECT_EQ(queries.TakeServerVersion(), std::nullopt);  // the next asker asks anew
    }
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.handshakeCount(), 2);
}

TEST_F(PortalStartQueriesTest, FailedVersionQueryGivesTheQuerysOwnException) {
    versionStatus = 500;
    std::string alone;
    try {
        QueryServerVersion(settings);
    } catch (const HttpClientException& e) {
        alone = e.what();
    }
    ASSERT_NE(alone.find("Unexpected HTTP status 500"), std::string::npos) << alone;

    PortalStartQueries queries(settings);
    EXPECT_TRUE(queries.PortalAnswered());
    try {
        queries.TakeServerVersion();
        ADD_FAILURE() << "no exception";
    } catch (const HttpClientException& e) {
        EXPECT_EQ(e.what(), alone);
    }
}

class UnansweredCheckTest : public PortalStartQueriesTest,
                            public testing::WithParamInterface<int> {};

// A portal that fails the check gives no version answer to the start, even when it gave one to
// the query beside the check; the update check then asks itself, as it always did.
TEST_P(UnansweredCheckTest, VersionAnswerBesideAFailedCheckIsDropped) {
    const int status = GetParam();
    if (status == 0) {
        server.Stop();
    } else {
        checkStatus = status;
    }
    PortalStartQueries queries(settings);
    EXPECT_FALSE(queries.PortalAnswered());
    EXPECT_EQ(queries.TakeServerVersion(), std::nullopt);
    const int asked = server.requestCount();
    EXPECT_LE(asked, status == 0 ? 0 : 2);

    const auto version = ServerVersionFrom(queries, settings);
    if (status == 0) {
        EXPECT_THROW(version(), HttpClientException);
    } else {
        EXPECT_EQ(version(), "1.0.3");
        EXPECT_EQ(server.requestCount(), asked + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, UnansweredCheckTest, testing::Values(404, 500, 0),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("ServerGone")
                                                    : "Status" + std::to_string(info.param);
                         });

// A listener that never accepts: connections complete, but no TLS answer ever comes.
UniqueFd SilentListener(int& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return UniqueFd();
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Closing the window must not wait for a silent portal: abandoned work answers "not reached" at
// once, and its thread ends long before the check's own time limits (20 s to connect, 60 s of
// silence).
TEST(PortalStartQueriesAbandonTest, SilentPortalIsLeftAtOnce) {
    TempHome home;
    int port = 0;
    const UniqueFd listener = SilentListener(port);
    ASSERT_TRUE(listener);
    const DeploymentSettings settings = test::WriteTestDeployment(
        home.path(), "https://127.0.0.1:" + std::to_string(port), "", "unused");

    const auto start = std::chrono::steady_clock::now();
    {
        PortalStartQueries queries(settings);
        EXPECT_FALSE(queries.ConnectionChecked());
        queries.Abandon();
        EXPECT_TRUE(queries.ConnectionChecked());
        EXPECT_FALSE(queries.PortalAnswered());
        EXPECT_EQ(queries.TakeServerVersion(), std::nullopt);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velka
