#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "StoreFixture.h"
#include "StoreKeyHelpers.h"
#include "TestDeployment.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/UniqueFd.h"

namespace velka {
namespace {

namespace fs = std::filesystem;

// NSS's tools load every module a database names, the token's too: in the sanitizer build that
// module needs the sanitizers' runtime first.
std::string NssTool(const std::string& command) {
#ifdef VELKA_SANITIZER_RUNTIME
    return "LD_PRELOAD=" VELKA_SANITIZER_RUNTIME " ASAN_OPTIONS=detect_leaks=0 " + command;
#else
    return command;
#endif
}

// A module NSS loads for real, standing in for the token's where only its registration matters.
constexpr const char* kStandInModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";

// velkapc-certs run as the user would, in a temporary home, with the real NSS tools reading
// back what it did. The tool is copied beside a module of the name it looks for.
class TokenRegistrationTest : public test::StoreFixture {
  protected:
    TokenRegistrationTest() {
        fs::create_directories(Bin());
        fs::copy_file(VELKA_CERTS_TOOL, Bin() + "/velkapc-certs");
        fs::create_symlink(kStandInModule, Module());
    }

    std::string Bin() const { return home / "opt"; }
    std::string Module() const { return Bin() + "/libvelkapc-pkcs11.so"; }
    std::string Legacy() const { return home / ".pki/nssdb"; }
    std::string Xdg() const { return home / ".local/share/pki/nssdb"; }
    std::string FirefoxRoot() const { return home / ".mozilla/firefox"; }

    test::CommandResult Tool(const std::string& command) const {
        return test::RunCommand("env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" + home.path() +
                                "' '" + Bin() + "/velkapc-certs' " + command);
    }

    void MakeDatabase(const std::string& folder, const std::string& password = "") const {
        fs::create_directories(folder);
        const std::string passwordFile = home / "password.txt";
        test::WriteFileBytes(passwordFile, password + "\n");
        const test::CommandResult made = test::RunCommand(
            "certutil -N -d 'sql:" + folder + "' " +
            (password.empty() ? std::string("--empty-password") : "-f '" + passwordFile + "'"));
        ASSERT_EQ(made.status, 0) << made.output;
    }

    // A certificate with its key, as the user imports one with pk12util.
    void ImportWithKey(const std::string& folder, const test::IssuedCert& issued,
                       const std::string& nickname) const {
        test::Pkcs12Spec params;
        params.entity = &issued;
        params.friendlyName = nickname;
        const std::string file = home / "import.p12";
        test::WriteFileBytes(file, test::MakePkcs12(params));
        const test::CommandResult imported = test::RunCommand(
            "pk12util -i '" + file + "' -d 'sql:" + folder + "' -W Pa55word -K ''");
        ASSERT_EQ(imported.status, 0) << imported.output;
    }

    static std::string Modules(const std::string& folder) {
        return test::RunCommand(NssTool("modutil -list -dbdir 'sql:" + folder + "'")).output;
    }
    static std::string Certificates(const std::string& folder) {
        return test::RunCommand(NssTool("certutil -L -d 'sql:" + folder + "'")).output;
    }
    // The key identifiers of the database's own token.
    static std::set<std::string> Keys(const std::string& folder) {
        const std::string listing =
            test::RunCommand(NssTool("certutil -K -d 'sql:" + folder + "' -f /dev/null")).output;
        std::set<std::string> ids;
        const std::regex line("<\\s*\\d+> \\w+ +([0-9a-f]{40})");
        for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line);
             it != std::sregex_iterator(); ++it) {
            ids.insert((*it)[1]);
        }
        return ids;
    }
    // The identifier NSS gives the key: SHA-1 of the RSA modulus.
    static std::string KeyId(const test::IssuedCert& issued) {
        BIGNUM* modulus = nullptr;
        EVP_PKEY_get_bn_param(issued.key.get(), "n", &modulus);
        std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(modulus)));
        BN_bn2bin(modulus, bytes.data());
        BN_free(modulus);
        return HexLower(Sha1(bytes));
    }
    bool Registered(const std::string& folder) const {
        return Modules(folder).find("library name: " + Module()) != std::string::npos;
    }

    std::string Log() const {
        const std::string path = home / ".velkapc/velkapc.log";
        return fs::exists(path) ? test::ReadFileBytes(path) : std::string();
    }

    // A Firefox profile with a database, listed in profiles.ini of root.
    void FirefoxProfiles(const std::string& root, const std::string& iniBody) {
        fs::create_directories(root);
        test::WriteFileBytes(root + "/profiles.ini",
                             "[General]\nStartWithLastProfile=1\n\n" + iniBody);
    }

    // Our earlier copy as an older client named it: the subject's CN and the start of the
    // SHA-256 fingerprint.
    static std::string EarlierNickname(const std::string& cn, const test::IssuedCert& issued) {
        const std::string der = test::CertToDer(issued.cert.get());
        return cn + " (" +
               HexUpper(Sha256(std::vector<unsigned char>(der.begin(), der.end()))).substr(0, 8) +
               ")";
    }
};

// An end-entity certificate with a key of its own (the test keys are numbered).
test::IssuedCert WithKey(const std::string& cn, const std::string& serialHex, int keyIndex) {
    test::CertSpec params;
    params.subject = {{"CN", cn}};
    params.serialHex = serialHex;
    params.isCa = false;
    params.keyIndex = keyIndex;
    return test::MakeCertificate(params);
}

TEST_F(TokenRegistrationTest, RegistersInEveryDatabaseOnceAndUnregistersAgain) {
    MakeDatabase(Xdg());
    MakeDatabase(FirefoxRoot() + "/abc.default");
    const std::string absoluteProfile = home / ".config/mozilla/firefox/Profiles/xyz.esr";
    MakeDatabase(absoluteProfile);
    FirefoxProfiles(FirefoxRoot(), "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n");
    FirefoxProfiles(home / ".config/mozilla/firefox",
                    "[Profile0]\nName=esr\nIsRelative=0\nPath=" + absoluteProfile + "\n");
    // A profile that holds no database yet gets none.
    FirefoxProfiles(home / ".config/mozilla/firefox",
                    "[Profile0]\nName=esr\nIsRelative=0\nPath=" + absoluteProfile +
                        "\n\n[Profile1]\nName=fresh\nIsRelative=1\nPath=fresh\n");
    fs::create_directories(home / ".config/mozilla/firefox/fresh");

    for (int run = 0; run < 2; ++run) {
        const test::CommandResult registered = Tool("register");
        ASSERT_EQ(registered.status, 0) << registered.output;
        EXPECT_EQ(fs::read_symlink(Legacy()), Xdg()) << "one database for Chromium and the engine";
        for (const std::string& folder :
             {Legacy(), Xdg(), FirefoxRoot() + "/abc.default", absoluteProfile}) {
            const std::string modules = Modules(folder);
            EXPECT_TRUE(Registered(folder)) << folder << '\n' << modules;
            // Registered once, under one name.
            EXPECT_EQ(modules.find("library name: "), modules.rfind("library name: ")) << modules;
        }
    }
    EXPECT_FALSE(fs::exists(home / ".config/mozilla/firefox/fresh/cert9.db"));
    const std::string where = Tool("where").output;
    EXPECT_NE(where.find("registered: " + Legacy() + " (Chromium)"), std::string::npos) << where;
    EXPECT_NE(where.find("registered: " + absoluteProfile + " (Firefox)"), std::string::npos)
        << where;
    const std::string log = Log();
    EXPECT_NE(log.find("INFO - NSS 模組註冊: 已將 " + Legacy() + " 連結至 " + Xdg()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO - NSS 模組註冊: 已註冊於 " + absoluteProfile), std::string::npos)
        << log;

    for (int run = 0; run < 2; ++run) {
        const test::CommandResult unregistered = Tool("unregister");
        ASSERT_EQ(unregistered.status, 0) << unregistered.output;
        for (const std::string& folder : {Xdg(), FirefoxRoot() + "/abc.default", absoluteProfile}) {
            EXPECT_FALSE(Registered(folder)) << folder;
        }
    }
    EXPECT_NE(Log().find("INFO - NSS 模組註冊: 已自 " + absoluteProfile + " 移除註冊"),
              std::string::npos);
}

// With the real module, built beside the tool: what the user's programs see through NSS.
TEST_F(TokenRegistrationTest, TokenServesTheStoresCertificatesWhileNoKeyLeavesTheStore) {
    const std::string tool = VELKA_CERTS_TOOL;
    ASSERT_TRUE(fs::exists(fs::path(tool).parent_path() / "libvelkapc-pkcs11.so"));
    const test::IssuedCert ours = WithKey("USER01", "1001", 3);
    AddToMy(ours);
    MakeDatabase(Legacy());
    const test::CommandResult registered = test::RunCommand(
        "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" + home.path() + "' " + tool + " register");
    ASSERT_EQ(registered.status, 0) << registered.output;

    const std::string listing =
        test::RunCommand(NssTool("certutil -L -h all -d 'sql:" + Legacy() + "'")).output;
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(listing, found, std::regex("\\n(\\S[^\\n]*USER01[^\\n]*?) +u,u,u")))
        << listing;
    EXPECT_TRUE(Keys(Legacy()).empty()) << "no key in the database's own token";
    // Nothing of ours can be exported with its key.
    const std::string exported = home / "exported.p12";
    const test::CommandResult export_ =
        test::RunCommand("pk12util -o '" + exported + "' -n '" + found[1].str() +
                         "' -d 'sql:" + Legacy() + "' -W Pa55word -K ''");
    EXPECT_NE(export_.status, 0) << export_.output;
    EXPECT_TRUE(!fs::exists(exported) || fs::file_size(exported) == 0);
}

TEST_F(TokenRegistrationTest, CreatesOnlyTheEnginesDatabaseAndOnlyWhenRegistering) {
    ASSERT_EQ(Tool("unregister").status, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Legacy())));
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_EQ(test::FileMode(Legacy()), 0700u);
    EXPECT_TRUE(Registered(Legacy()));
    EXPECT_FALSE(fs::exists(Xdg()));
}

// A deployment that keeps the store to the client: nothing is registered, and an earlier
// registration goes when the client starts (it runs unregister then).
TEST_F(TokenRegistrationTest, DeploymentThatTurnsItOffRegistersNothing) {
    MakeDatabase(Legacy());
    ASSERT_EQ(Tool("register").status, 0);
    ASSERT_TRUE(Registered(Legacy()));
    const test::IssuedCert ca = test::UserCertificate("CA", "01");
    test::WriteTestDeployment(Bin(), "https://portal.example", "", test::CertToPem(ca.cert.get()));
    nlohmann::json conf = nlohmann::json::parse(test::ReadFileBytes(Bin() + "/velkapc.conf"));
    conf["publishToSharedNssDb"] = false;
    test::WriteFileBytes(Bin() + "/velkapc.conf", conf.dump());

    ASSERT_EQ(Tool("unregister").status, 0);
    const test::CommandResult refused = Tool("register");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("registration is turned off"), std::string::npos)
        << refused.output;
    EXPECT_FALSE(Registered(Legacy()));
}

TEST_F(TokenRegistrationTest, DatabaseWithAMasterPasswordIsLeftAloneWithOneWarning) {
    // Also the engine's, which every step meets: nothing is removed, merged or linked.
    MakeDatabase(Legacy(), "s3cret");
    MakeDatabase(Xdg());
    MakeDatabase(FirefoxRoot() + "/locked.default", "s3cret");
    FirefoxProfiles(FirefoxRoot(), "[Profile0]\nName=p\nIsRelative=1\nPath=locked.default\n");
    const std::string before = test::ReadFileBytes(FirefoxRoot() + "/locked.default/pkcs11.txt");
    const test::CommandResult registered = Tool("register");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_EQ(test::ReadFileBytes(FirefoxRoot() + "/locked.default/pkcs11.txt"), before);
    const std::string warning =
        "WARN - NSS 模組註冊: " + FirefoxRoot() + "/locked.default 設有主密碼, 不予變更\n";
    const std::string log = Log();
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    const std::string engineWarning =
        "WARN - NSS 模組註冊: " + Legacy() + " 設有主密碼, 不予變更\n";
    EXPECT_NE(log.find(engineWarning), std::string::npos) << log;
    EXPECT_EQ(log.find(engineWarning), log.rfind(engineWarning)) << log;
    EXPECT_FALSE(fs::is_symlink(Legacy()));
    EXPECT_FALSE(Registered(Legacy()));
    EXPECT_TRUE(Registered(Xdg())) << "the other databases are registered all the same";
}

// What tells the tool that a browser has its database open.
struct BrowserLock {
    const char* name;
    bool firefox;
    std::function<void(const std::string& folder, std::optional<UniqueFd>& held)> take;
};

class LockedBrowserTest : public TokenRegistrationTest,
                          public testing::WithParamInterface<BrowserLock> {};

TEST_P(LockedBrowserTest, DatabaseWaitsUntilTheBrowserCloses) {
    const std::string profile = FirefoxRoot() + "/abc.default";
    MakeDatabase(profile);
    FirefoxProfiles(FirefoxRoot(), "[Profile0]\nName=p\nIsRelative=1\nPath=abc.default\n");
    MakeDatabase(Legacy());
    const std::string waiting = GetParam().firefox ? profile : Legacy();
    const std::string other = GetParam().firefox ? Legacy() : profile;
    const std::string lockFolder = GetParam().firefox ? profile : home / ".config/chromium";
    fs::create_directories(lockFolder);
    std::optional<UniqueFd> held;
    GetParam().take(lockFolder, held);

    const test::CommandResult registered = Tool("register");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_FALSE(Registered(waiting));
    EXPECT_TRUE(Registered(other));
    const std::string browser = GetParam().firefox ? "Firefox" : "Chromium";
    EXPECT_NE(Log().find("INFO - NSS 模組註冊: " + waiting + " 使用中 (" + browser +
                         " 執行中), 待下次再處理"),
              std::string::npos)
        << Log();
    EXPECT_NE(Tool("where").output.find("waiting until " + browser + " closes: " + waiting),
              std::string::npos);

    held.reset();
    for (const char* lock : {"lock", ".parentlock", "SingletonLock"}) {
        fs::remove(lockFolder + "/" + lock);
    }
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_TRUE(Registered(waiting));
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name);
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LockedBrowserTest,
    testing::Values(BrowserLock{"FirefoxLockLink", true,
                                [](const std::string& folder, std::optional<UniqueFd>&) {
                                    fs::create_symlink("127.0.1.1:+" + std::to_string(::getpid()),
                                                       folder + "/lock");
                                }},
                    BrowserLock{"FirefoxParentLock", true,
                                [](const std::string& folder, std::optional<UniqueFd>& held) {
                                    held.emplace(::open((folder + "/.parentlock").c_str(),
                                                        O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                                    struct flock lock = {};
                                    lock.l_type = F_WRLCK;
                                    lock.l_whence = SEEK_SET;
                                    ASSERT_EQ(::fcntl(held->get(), F_SETLK, &lock), 0);
                                }},
                    BrowserLock{"ChromiumSingletonLock", false,
                                [](const std::string& folder, std::optional<UniqueFd>&) {
                                    fs::create_symlink(
                                        HostName() + "-" + std::to_string(::getpid()),
                                        folder + "/SingletonLock");
                                }}),
    [](const testing::TestParamInfo<BrowserLock>& info) { return std::string(info.param.name); });

TEST_F(TokenRegistrationTest, ProfilePathsThatLeadElsewhereArePassedOver) {
    // Databases outside the Firefox folder that a hostile profiles.ini names.
    const std::string outside = home / "outside";
    MakeDatabase(outside);
    MakeDatabase(home / "elsewhere/db");
    fs::create_directories(FirefoxRoot());
    fs::create_directory_symlink(home / "elsewhere/db", FirefoxRoot() + "/linked.default");
    FirefoxProfiles(FirefoxRoot(),
                    "[Profile0]\nIsRelative=1\nPath=../outside\n\n"
                    "[Profile1]\nIsRelative=1\nPath=x/../../outside\n\n"
                    "[Profile2]\nIsRelative=1\nPath=/" +
                        outside +
                        "\n\n[Profile3]\nIsRelative=1\nPath=linked.default\n\n"
                        "[Profile4]\nIsRelative=0\nPath=" +
                        home.path() + "/elsewhere/../outside\n");
    const std::string outsideBefore = test::ReadFileBytes(outside + "/pkcs11.txt");
    const std::string linkedBefore = test::ReadFileBytes(home / "elsewhere/db/pkcs11.txt");
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_EQ(test::ReadFileBytes(outside + "/pkcs11.txt"), outsideBefore);
    EXPECT_EQ(test::ReadFileBytes(home / "elsewhere/db/pkcs11.txt"), linkedBefore);
    const std::string log = Log();
    for (const std::string path : {"../outside", "x/../../outside", "linked.default"}) {
        EXPECT_NE(log.find("WARN - NSS 模組註冊: 略過 Firefox 設定檔路徑 " + path),
                  std::string::npos)
            << path << '\n'
            << log;
    }
}

TEST_F(TokenRegistrationTest, EarlierCopiesGoAndTheUsersOwnEntriesStay) {
    const test::IssuedCert ours = WithKey("USER01", "1001", 3);
    // Renewed with the same key as a certificate the user imported himself.
    const test::IssuedCert oursSharingKey = WithKey("USER02", "1002", 4);
    const test::IssuedCert usersOwnCopy = WithKey("MYBANK", "1003", 4);
    const test::IssuedCert usersOther = WithKey("OTHER", "1004", 5);
    AddToMy(ours, test::KeyHandling::None);
    AddToMy(oursSharingKey, test::KeyHandling::None);
    AddToMy(usersOwnCopy, test::KeyHandling::None);
    MakeDatabase(Legacy());
    ImportWithKey(Legacy(), ours, EarlierNickname("USER01", ours));
    ImportWithKey(Legacy(), oursSharingKey, EarlierNickname("USER02", oursSharingKey));
    // A certificate of the store that the user imported himself, under a name of his own, and
    // one of his with a name that looks like ours.
    ImportWithKey(Legacy(), usersOwnCopy, "my bank");
    ImportWithKey(Legacy(), usersOther, "OTHER (ABCDEF01)");
    ASSERT_EQ(Keys(Legacy()).size(), 3u);

    ASSERT_EQ(Tool("register").status, 0);
    const std::string listing = Certificates(Legacy());
    EXPECT_EQ(listing.find("USER01"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("USER02"), std::string::npos) << listing;
    EXPECT_NE(listing.find("my bank"), std::string::npos) << listing;
    EXPECT_NE(listing.find("OTHER (ABCDEF01)"), std::string::npos) << listing;
    EXPECT_EQ(Keys(Legacy()), (std::set<std::string>{KeyId(usersOwnCopy), KeyId(usersOther)}));
    for (const test::IssuedCert* removed : {&ours, &oursSharingKey}) {
        const std::string der = test::CertToDer(removed->cert.get());
        EXPECT_NE(Log().find("INFO - NSS 模組註冊: 已自 " + Legacy() + " 移除先前版本複製的憑證 " +
                             HexUpper(Sha256(std::vector<unsigned char>(der.begin(), der.end())))),
                  std::string::npos)
            << Log();
    }
}

TEST_F(TokenRegistrationTest, SeparateLegacyDatabaseIsMergedIntoTheXdgOneAndLinked) {
    const test::IssuedCert ours = WithKey("USER01", "1001", 3);
    const test::IssuedCert legacyOwn = WithKey("LEGACY", "2001", 4);
    const test::IssuedCert xdgOwn = WithKey("XDGUSER", "2002", 5);
    AddToMy(ours, test::KeyHandling::None);
    MakeDatabase(Legacy());
    MakeDatabase(Xdg());
    ImportWithKey(Legacy(), ours, EarlierNickname("USER01", ours));
    ImportWithKey(Legacy(), legacyOwn, "legacy own");
    ImportWithKey(Xdg(), xdgOwn, "xdg own");
    // A module the user added to the legacy database stays his.
    ASSERT_EQ(test::RunCommand("modutil -force -add 'user module' -libfile " +
                               std::string(kStandInModule) + " -dbdir 'sql:" + Legacy() + "'")
                  .status,
              0);

    const test::CommandResult registered = Tool("register");
    ASSERT_EQ(registered.status, 0) << registered.output;
    EXPECT_EQ(fs::read_symlink(Legacy()), Xdg());
    const std::string listing = Certificates(Xdg());
    EXPECT_NE(listing.find("legacy own"), std::string::npos) << listing;
    EXPECT_NE(listing.find("xdg own"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("USER01"), std::string::npos) << listing;
    EXPECT_EQ(Keys(Xdg()), (std::set<std::string>{KeyId(legacyOwn), KeyId(xdgOwn)}));
    EXPECT_NE(Modules(Xdg()).find("user module"), std::string::npos);
    EXPECT_TRUE(Registered(Xdg()));

    // The old folder is kept aside, not deleted.
    std::vector<std::string> aside;
    for (const std::string& name : test::FolderEntries(home / ".pki")) {
        if (name.rfind("nssdb.velkapc-merged-", 0) == 0) {
            aside.push_back(home / ".pki/" + name);
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(Certificates(aside.front()).find("legacy own"), std::string::npos);
    EXPECT_NE(Log().find("INFO - NSS 模組註冊: 已將 " + Legacy() + " 合併至 " + Xdg() +
                         ", 原資料夾改名為 " + aside.front()),
              std::string::npos)
        << Log();

    // A second run finds one database and nothing to merge.
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_EQ(test::FolderEntries(home / ".pki").size(), 2u) << "the link and the kept folder";
}

TEST_F(TokenRegistrationTest, MergeWaitsWhileChromiumRuns) {
    MakeDatabase(Legacy());
    MakeDatabase(Xdg());
    fs::create_directories(home / ".config/chromium");
    fs::create_symlink(HostName() + "-" + std::to_string(::getpid()),
                       home / ".config/chromium/SingletonLock");
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_FALSE(fs::is_symlink(Legacy()));
    EXPECT_NE(Log().find("INFO - NSS 模組註冊: " + Legacy() + " 與 " + Xdg() +
                         " 待 Chromium 關閉後再合併"),
              std::string::npos)
        << Log();
    // Chromium uses the legacy one while it exists; the XDG one is free to change.
    EXPECT_FALSE(Registered(Legacy()));
    EXPECT_TRUE(Registered(Xdg()));
}

}  // namespace
}  // namespace velka
