/*
 * Checks several of the client's run-time guards separately from the shell: how a browser engine
 * version compares with the required minimum, finding a leftover engine process of the current
 * user, accepting a server certificate only through a configured trust anchor, and stripping
 * remote-debugging settings from the environment. Each test calls the function directly with
 * prepared input; the parameterised suites list one case per row and name each run after its row.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "CertFactory.h"
#include "TempHome.h"
#include "portal/PortalTrustAnchor.h"
#include "shell/Application.h"
#include "shell/BrowserRuntime.h"

namespace velka {
namespace {

using test::TempHome;

// One row: a version string and whether it should meet kMinimumBrowserVersion.
struct VersionCase {
    const char* version;
    bool enough;
};

class VersionAtLeastTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionAtLeastTest, ComparesNumberByNumber) {
    EXPECT_EQ(VersionAtLeast(GetParam().version, kMinimumBrowserVersion), GetParam().enough);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionAtLeastTest,
                         ::testing::Values(VersionCase{"102.0.5005.177", true},
                                           VersionCase{"86.0.622.22", true},
                                           VersionCase{"86.0.622.9", false},
                                           VersionCase{"86.0.1000", true}, VersionCase{"86", false},
                                           VersionCase{"85.9.9999.9999", false},
                                           VersionCase{"", false}, VersionCase{"abc", false},
                                           VersionCase{"102..1", false}));

// A copy of sleep, started under the engine's process name, is a process of this user with that
// executable name; a name nothing runs under must not match.
TEST(LeftoverProcessTest, FindsAProcessOfThisUserByItsExecutableName) {
    TempHome home;
    const std::string fake = home / kBrowserProcessName;
    std::filesystem::copy_file("/bin/sleep", fake);
    EXPECT_FALSE(IsProcessOfUserRunning("no-such-velka-process"));

    pid_t pid = 0;
    char seconds[] = "30";
    char* argv[] = {const_cast<char*>(fake.c_str()), seconds, nullptr};
    // The spawned copy sleeps 30 seconds, long enough for the lookup; it is then killed and waited
    // for, so no process or zombie is left behind.
    ASSERT_EQ(::posix_spawn(&pid, fake.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(IsProcessOfUserRunning("qtwebengineprocess"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct TrustCase {
    const char* name;
    bool issuedByAnchor;
    bool expired;
    const char* host;
    bool accepted;
};

class TrustAnchorTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustAnchorTest, AcceptsOnlyAValidChainToTheAnchorForTheHost) {
    const TrustCase& c = GetParam();
    TempHome home;
    test::CertSpec caSpec;
    caSpec.subject = {{"CN", "Portal CA"}};
    caSpec.isCa = true;
    caSpec.keyIndex = 1;
    const test::IssuedCert ca = test::MakeCertificate(caSpec);
    test::CertSpec serverSpec;
    serverSpec.subject = {{"CN", "127.0.0.1"}};
    serverSpec.subjectAltName = "IP:127.0.0.1,DNS:portal.example";
    serverSpec.isCa = false;
    serverSpec.serialHex = "02";
    // Valid from ten days ago until one day ago, so already expired at check time while issued by
    // the anchor.
    if (c.expired) {
        serverSpec.notBefore = std::time(nullptr) - 10 * 24 * 3600;
        serverSpec.notAfter = std::time(nullptr) - 24 * 3600;
    }
    // With no issuer passed, the server certificate is issued without the anchor, the SelfSigned
    // row.
    const test::IssuedCert server =
        test::MakeCertificate(serverSpec, c.issuedByAnchor ? &ca : nullptr);
    const std::string anchor = home / "anchor.pem";
    test::WriteFileBytes(anchor, test::CertToPem(ca.cert.get()));

    // Only the server certificate, in DER form, is passed; the anchor itself comes from the PEM
    // file.
    const std::vector<std::string> chain{test::CertToDer(server.cert.get())};
    EXPECT_EQ(ChainsToTrustAnchor(chain, anchor, c.host), c.accepted);
    // With no anchor path, even a chain that passes above is refused.
    EXPECT_FALSE(ChainsToTrustAnchor(chain, "", c.host));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, TrustAnchorTest,
    ::testing::Values(TrustCase{"IssuedForTheIp", true, false, "127.0.0.1", true},
                      TrustCase{"IssuedForTheName", true, false, "portal.example", true},
                      TrustCase{"OtherHost", true, false, "other.example", false},
                      TrustCase{"OtherIp", true, false, "127.0.0.2", false},
                      TrustCase{"SelfSigned", false, false, "127.0.0.1", false},
                      TrustCase{"Expired", true, true, "127.0.0.1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteDebuggingTest, VariableAndSwitchesAreRemoved) {
    ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", "9222", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
             "--disable-gpu --remote-debugging-port=9222 --remote-debugging-pipe --no-zygote", 1);
    // Both the variable and the two remote-debugging switches inside the flags must go, while the
    // other switches stay in their order.
    RemoveRemoteDebugging();
    EXPECT_EQ(std::getenv("QTWEBENGINE_REMOTE_DEBUGGING"), nullptr);
    EXPECT_STREQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--disable-gpu --no-zygote");
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
}

}  // namespace
}  // namespace velka
