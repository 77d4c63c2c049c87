#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "Programs.h"
#include "StoreFixture.h"
#include "StoreKeyHelpers.h"
#include "TestHttpsServer.h"
#include "certificates/StoreImport.h"

namespace velka {
namespace {

namespace fs = std::filesystem;

// A site that requires a client certificate chaining to its anchors and remembers the common
// name of each one it was shown.
class RecordingSite {
  public:
    explicit RecordingSite(const std::vector<X509*>& anchors) : server_(anchors) {
        server_.http().Get(
            "/whoami", [this](const httplib::Request& request, httplib::Response& response) {
                const std::string cn = test::ClientCommonName(request);
                const std::lock_guard lock(mutex_);
                names_.push_back(cn);
                response.set_content("<html><body>client " + cn + "</body></html>", "text/html");
            });
        server_.Start();
    }

    std::string Url() const { return server_.origin() + "/whoami"; }
    std::string Origin() const { return server_.origin(); }
    std::string CaPem() const { return server_.caPem(); }
    std::vector<std::string> Names() const {
        const std::lock_guard lock(mutex_);
        return names_;
    }

  private:
    test::TestHttpsServer server_;
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// Whether the site saw a certificate, and every one it saw had the CN.
testing::AssertionResult OnlyShown(const RecordingSite& site, const std::string& cn) {
    const std::vector<std::string> names = site.Names();
    for (const std::string& name : names) {
        if (name != cn) {
            return testing::AssertionFailure() << "the site was shown " << name;
        }
    }
    return names.empty() ? testing::AssertionFailure() << "the site was shown no certificate"
                         : testing::AssertionSuccess();
}

bool Installed(const std::string& program) {
    return test::RunCommand("command -v " + program + " >/dev/null").status == 0;
}

// A browser started in the background, in a process group of its own, and closed with the
// group when the object goes (bounded: killed when it does not close in time).
class RunningBrowser {
  public:
    explicit RunningBrowser(const std::string& command) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        const std::string line = "exec " + command + " >/dev/null 2>&1";
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        if (::posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv),
                          environ) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
    }
    ~RunningBrowser() { Close(); }
    RunningBrowser(const RunningBrowser&) = delete;
    RunningBrowser& operator=(const RunningBrowser&) = delete;

    bool Started() const { return pid_ > 0; }

    void Close() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(-pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Its helpers leave with it; what lingers must not hold the profile.
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// Debian's Chromium and Firefox ESR, headless, in a temporary home whose store holds a user
// certificate with its key: the store's token, registered by velkapc-certs, gives them the
// certificate without any copy of the key.
class BrowserClientCertificateTest : public test::StoreFixture {
  protected:
    BrowserClientCertificateTest() {
        fs::create_directories(home / "work");
        const std::string tool = VELKA_CERTS_TOOL;
        EXPECT_TRUE(fs::exists(fs::path(tool).parent_path() / "libvelkapc-pkcs11.so"));
    }

    ~BrowserClientCertificateTest() override {
        if (!policy_.empty()) {
            fs::remove(policy_);
        }
    }

    std::string Environment() const {
        return "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME='" +
               home.path() + "' ";
    }

    test::CommandResult Register() const {
        return test::RunCommand(Environment() + VELKA_CERTS_TOOL " register");
    }

    void MakeDatabase(const std::string& folder) const {
        fs::create_directories(folder);
        const test::CommandResult made =
            test::RunCommand("certutil -N -d 'sql:" + folder + "' --empty-password");
        ASSERT_EQ(made.status, 0) << made.output;
    }

    // The site's server certificate trusted there, as the user would do for a firm's own CA.
    void Trust(const std::string& folder, const RecordingSite& site,
               const std::string& name) const {
        const std::string pem = home / ("work/" + name + ".pem");
        test::WriteFileBytes(pem, site.CaPem());
        const test::CommandResult added = test::RunCommand(
            "certutil -A -n '" + name + "' -t C,, -i '" + pem + "' -d 'sql:" + folder + "'");
        ASSERT_EQ(added.status, 0) << added.output;
    }

    void ImportIntoDatabase(const std::string& folder, const test::IssuedCert& issued,
                            const std::string& nickname) const {
        test::Pkcs12Spec params;
        params.entity = &issued;
        params.friendlyName = nickname;
        const std::string file = home / "work/own.p12";
        test::WriteFileBytes(file, test::MakePkcs12(params));
        const test::CommandResult imported = test::RunCommand(
            "pk12util -i '" + file + "' -d 'sql:" + folder + "' -W Pa55word -K ''");
        ASSERT_EQ(imported.status, 0) << imported.output;
    }

    void ImportIntoStore() {
        test::Pkcs12Spec params;
        params.entity = &chain.user;
        params.chain = {&chain.intermediate, &chain.root};
        ASSERT_TRUE(ImportPkcs12ToStores(stores, test::Pkcs12Bytes(params), "Pa55word"));
    }

    // Chromium picks the certificate whose subject has the CN for each origin without asking,
    // as a deployment's policy would have it. The file goes when the test ends, whatever
    // happened.
    void AutoSelect(const std::vector<std::pair<std::string, std::string>>& originAndCn) {
        nlohmann::json rules = nlohmann::json::array();
        for (const auto& [origin, cn] : originAndCn) {
            rules.push_back(
                nlohmann::json{{"pattern", origin}, {"filter", {{"SUBJECT", {{"CN", cn}}}}}}
                    .dump());
        }
        const std::string folder = "/etc/chromium/policies/managed";
        fs::create_directories(folder);
        policy_ = folder + "/velkapc-test-" + std::to_string(::getpid()) + "-" +
                  std::to_string(std::random_device()()) + ".json";
        test::WriteFileBytes(policy_,
                             nlohmann::json{{"AutoSelectCertificateForUrls", rules}}.dump());
    }

    std::string Chromium(const std::string& url, const std::string& flags = "") const {
        return test::RunCommand(Environment() +
                                "timeout -k 5 90 chromium --headless --no-sandbox --disable-gpu "
                                "--no-first-run --disable-extensions " +
                                flags + " --dump-dom '" + url + "' 2>/dev/null")
            .output;
    }

    const test::TestChain chain = test::MakeChain("USER01", "0A1B");
    RecordingSite site{std::vector<X509*>{chain.root.cert.get(), chain.intermediate.cert.get()}};

  private:
    std::string policy_;
};

// Where Chromium keeps the database: the legacy folder, or the XDG one that holds a
// certificate of the user's own.
struct ChromiumHome {
    const char* name;
    bool xdg;
};

class ChromiumClientCertificateTest : public BrowserClientCertificateTest,
                                      public testing::WithParamInterface<ChromiumHome> {};

TEST_P(ChromiumClientCertificateTest, SiteGetsTheCertificateImportedAMomentEarlier) {
    if (!Installed("chromium")) {
        GTEST_SKIP() << "chromium is not installed";
    }
    const std::string database =
        GetParam().xdg ? home / ".local/share/pki/nssdb" : home / ".pki/nssdb";
    MakeDatabase(database);
    Trust(database, site, "site CA");
    // The user's own certificate and key in the XDG database, for a site of his own.
    test::CertSpec ownRootSpec;
    ownRootSpec.subject = {{"CN", "Own Root"}};
    ownRootSpec.isCa = true;
    ownRootSpec.keyIndex = 6;
    const test::IssuedCert ownRoot = test::MakeCertificate(ownRootSpec);
    test::CertSpec ownSpec;
    ownSpec.subject = {{"CN", "OWNUSER"}};
    ownSpec.isCa = false;
    ownSpec.keyIndex = 7;
    const test::IssuedCert own = test::MakeCertificate(ownSpec, &ownRoot);
    RecordingSite ownSite{std::vector<X509*>{ownRoot.cert.get()}};
    if (GetParam().xdg) {
        ImportIntoDatabase(database, own, "my own");
    }

    const test::CommandResult registered = Register();
    ASSERT_EQ(registered.status, 0) << registered.output;
    ImportIntoStore();
    AutoSelect({{site.Origin(), "USER01"}, {ownSite.Origin(), "OWNUSER"}});

    const std::string page = Chromium(site.Url());
    EXPECT_NE(page.find("client USER01"), std::string::npos) << page;
    EXPECT_TRUE(OnlyShown(site, "USER01"));
    if (GetParam().xdg) {
        EXPECT_EQ(fs::read_symlink(home / ".pki/nssdb"), "../.local/share/pki/nssdb");
        // The test servers' CAs share a name and serial, so NSS trusts only the first; this one
        // is let through without its CA.
        const std::string ownPage = Chromium(ownSite.Url(), "--ignore-certificate-errors");
        EXPECT_NE(ownPage.find("client OWNUSER"), std::string::npos) << ownPage;
        EXPECT_TRUE(OnlyShown(ownSite, "OWNUSER"));
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, ChromiumClientCertificateTest,
                         testing::Values(ChromiumHome{"Legacy", false}, ChromiumHome{"Xdg", true}),
                         [](const testing::TestParamInfo<ChromiumHome>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(BrowserClientCertificateTest, FirefoxProfileGetsTheCertificateImportedAMomentEarlier) {
    if (!Installed("firefox-esr")) {
        GTEST_SKIP() << "firefox-esr is not installed";
    }
    const std::string root = home / ".mozilla/firefox";
    const std::string profile = root + "/test.default-esr";
    MakeDatabase(profile);
    Trust(profile, site, "site CA");
    test::WriteFileBytes(root + "/profiles.ini",
                         "[Profile0]\nName=default-esr\nIsRelative=1\nPath=test.default-esr\n"
                         "Default=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n");
    test::WriteFileBytes(
        profile + "/user.js",
        "user_pref(\"security.default_personal_cert\", \"Select Automatically\");\n"
        "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
        "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
        "user_pref(\"app.update.enabled\", false);\n");

    const test::CommandResult registered = Register();
    ASSERT_EQ(registered.status, 0) << registered.output;
    ImportIntoStore();

    const test::CommandResult run = test::RunCommand(
        Environment() + "timeout -k 5 120 firefox-esr --headless --no-remote --profile '" +
        profile + "' --screenshot '" + home / "work/shot.png" + "' '" + site.Url() + "'");
    EXPECT_TRUE(OnlyShown(site, "USER01")) << run.output;
}

// The first day: the user's browser is open (its profile locked, its database open) when the
// client starts for the first time and the certificate is imported through the portal; he
// restarts the browser, and the site gets the certificate.
struct FirstDayBrowser {
    const char* name;
    bool firefox;
};

class FirstDayTest : public BrowserClientCertificateTest,
                     public testing::WithParamInterface<FirstDayBrowser> {};

TEST_P(FirstDayTest, CertificateImportedWhileTheBrowserRunsServesAfterItsRestart) {
    const bool firefox = GetParam().firefox;
    if (!Installed(firefox ? "firefox-esr" : "chromium")) {
        GTEST_SKIP() << (firefox ? "firefox-esr" : "chromium") << " is not installed";
    }
    const std::string root = home / ".mozilla/firefox";
    const std::string database =
        firefox ? root + "/test.default-esr" : home / ".local/share/pki/nssdb";
    MakeDatabase(database);
    Trust(database, site, "site CA");
    std::string start;
    std::string lock;
    if (firefox) {
        test::WriteFileBytes(root + "/profiles.ini",
                             "[Profile0]\nName=default-esr\nIsRelative=1\nPath=test.default-esr\n"
                             "Default=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n");
        test::WriteFileBytes(
            database + "/user.js",
            "user_pref(\"security.default_personal_cert\", \"Select Automatically\");\n"
            "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
            "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
            "user_pref(\"app.update.enabled\", false);\n");
        start = Environment() + "firefox-esr --headless --no-remote --profile '" + database + "' ";
        lock = database + "/lock";
    } else {
        AutoSelect({{site.Origin(), "USER01"}});
        // Its own user data folder, as a browser with a window has: it takes the lock there.
        start = Environment() +
                "chromium --headless --no-sandbox --disable-gpu --no-first-run "
                "--disable-extensions --user-data-dir='" +
                home / ".config/chromium" + "' ";
        lock = home / ".config/chromium/SingletonLock";
    }

    {
        RunningBrowser browser(start + "about:blank");
        ASSERT_TRUE(browser.Started());
        ASSERT_TRUE(test::WaitForFile(lock, std::chrono::seconds(60)))
            << "the browser did not start";
        // The client's start step, then the import through the portal.
        const test::CommandResult registered = Register();
        ASSERT_EQ(registered.status, 0) << registered.output;
        ImportIntoStore();
    }

    if (firefox) {
        const test::CommandResult run =
            test::RunCommand("timeout -k 5 120 " + start + "--screenshot '" +
                             home / "work/shot.png" + "' '" + site.Url() + "'");
        EXPECT_TRUE(OnlyShown(site, "USER01")) << run.output;
    } else {
        const std::string page = Chromium(site.Url());
        EXPECT_NE(page.find("client USER01"), std::string::npos) << page;
        EXPECT_TRUE(OnlyShown(site, "USER01"));
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, FirstDayTest,
                         testing::Values(FirstDayBrowser{"Firefox", true},
                                         FirstDayBrowser{"Chromium", false}),
                         [](const testing::TestParamInfo<FirstDayBrowser>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velka
