/*
 * Drives the built velkapc-certs tool through its register, unregister and where commands inside
 * the fixture's temporary home, then reads each NSS database back with the real NSS tools to see
 * what changed. Each test lays out databases and profiles.ini files with MakeDatabase and
 * FirefoxProfiles, runs the tool through Tool, and compares module listings, certificate and key
 * listings, file bytes and log lines. The parameterised LockedBrowserTest fakes three kinds of
 * running-browser lock before registering. Several tests run a command twice so that a second run
 * is shown to change nothing.
 */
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

#include "StoreKeyHelpers.h"
#include "TestDeployment.h"
#include "TokenRegistrationFixture.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/UniqueFd.h"

namespace velka {
namespace {

namespace fs = std::filesystem;
using test::HostName;
using test::NssTool;
using test::WithKey;
using TokenRegistrationTest = test::TokenRegistrationFixture;

// Three databases exist up front: Xdg(), one profile relative to FirefoxRoot() and one at an
// absolute path; Legacy() is not created, so register has to make it the link to Xdg().
TEST_F(TokenRegistrationTest, RegistersInEveryDatabaseOnceAndUnregistersAgain) {
    MakeDatabase(Xdg());
    MakeDatabase(FirefoxRoot() + "/abc.default");
    const std::string absoluteProfile = home / ".config/mozilla/firefox/Profiles/xyz.esr";
    MakeDatabase(absoluteProfile);
    FirefoxProfiles(FirefoxRoot(), "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n");
    // The next FirefoxProfiles call rewrites this same profiles.ini whole, so only its listing of
    // esr and fresh counts.
    FirefoxProfiles(home / ".config/mozilla/firefox",
                    "[Profile0]\nName=esr\nIsRelative=0\nPath=" + absoluteProfile + "\n");
    // A profile that holds no database yet gets none.
    FirefoxProfiles(home / ".config/mozilla/firefox",
                    "[Profile0]\nName=esr\nIsRelative=0\nPath=" + absoluteProfile +
                        "\n\n[Profile1]\nName=fresh\nIsRelative=1\nPath=fresh\n");
    // The fresh profile gets an empty folder with no cert9.db, which the check after the loop
    // expects to stay that way.
    fs::create_directories(home / ".config/mozilla/firefox/fresh");

    // Two runs: the second must find every database registered and add no second entry, which the
    // find and rfind comparison below catches, as the two differ only when the text occurs twice.
    for (int run = 0; run < 2; ++run) {
        const test::CommandResult registered = Tool("register");
        ASSERT_EQ(registered.status, 0) << registered.output;
        // One database for Chromium and the engine, linked relative so that a move of the home
        // folder keeps it.
        EXPECT_EQ(fs::read_symlink(Legacy()), "../.local/share/pki/nssdb");
        // Legacy() is checked with Xdg() as well; through the link both paths reach the same
        // database.
        for (const std::string& folder :
             {Legacy(), Xdg(), FirefoxRoot() + "/abc.default", absoluteProfile}) {
            const std::string modules = Modules(folder);
            EXPECT_TRUE(Registered(folder)) << folder << '\n' << modules;
            // Registered once, under one name.
            EXPECT_EQ(modules.find("library name: "), modules.rfind("library name: ")) << modules;
        }
    }
    // Register must not create a database in a profile that had none.
    EXPECT_FALSE(fs::exists(home / ".config/mozilla/firefox/fresh/cert9.db"));
    // where names each registered database with its kind; the absolute profile was listed only in
    // the second profiles.ini.
    const std::string where = Tool("where").output;
    EXPECT_NE(where.find("registered: " + Legacy() + " (Chromium)"), std::string::npos) << where;
    EXPECT_NE(where.find("registered: " + absoluteProfile + " (Firefox)"), std::string::npos)
        << where;
    // Log() reads the whole log file, so these lines match if either run wrote them; the text must
    // match the tool's wording byte for byte.
    const std::string log = Log();
    EXPECT_NE(log.find("INFO - NSS 模組註冊: 已將 " + Legacy() + " 連結至 " + Xdg()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO - NSS 模組註冊: 已註冊於 " + absoluteProfile), std::string::npos)
        << log;

    // The second unregister finds nothing left to remove and must still exit 0.
    for (int run = 0; run < 2; ++run) {
        const test::CommandResult unregistered = Tool("unregister");
        ASSERT_EQ(unregistered.status, 0) << unregistered.output;
        // Legacy() is left out here: it is the link to Xdg(), so the Xdg() check covers it.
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
    // WithKey builds an end-entity certificate on numbered test key 3; AddToMy hands it to the
    // store fixture.
    const test::IssuedCert ours = WithKey("USER01", "1001", 3);
    AddToMy(ours);
    MakeDatabase(Legacy());
    const test::CommandResult registered = test::RunCommand(
        "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" + home.path() + "' " + tool + " register");
    ASSERT_EQ(registered.status, 0) << registered.output;

    // -h all lists every token, so the module's token shows up; the regex captures the full
    // nickname before the trust column of a line naming USER01, and u,u,u there marks a
    // certificate NSS sees a private key for.
    const std::string listing =
        test::RunCommand(NssTool("certutil -L -h all -d 'sql:" + Legacy() + "'")).output;
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(listing, found, std::regex("\\n(\\S[^\\n]*USER01[^\\n]*?) +u,u,u")))
        << listing;
    // Keys reads only the database's own token, so an empty set means the key stayed behind the
    // module and was not copied in.
    EXPECT_TRUE(Keys(Legacy()).empty()) << "no key in the database's own token";
    // Nothing of ours can be exported with its key.
    const std::string exported = home / "exported.p12";
    // Export with the key must fail, and a file it may leave behind must be empty.
    const test::CommandResult export_ =
        test::RunCommand("pk12util -o '" + exported + "' -n '" + found[1].str() +
                         "' -d 'sql:" + Legacy() + "' -W Pa55word -K ''");
    EXPECT_NE(export_.status, 0) << export_.output;
    EXPECT_TRUE(!fs::exists(exported) || fs::file_size(exported) == 0);
}

// With no databases at all, unregister creates nothing, not even a dangling link; register then
// makes Legacy() a real folder with mode 0700 and leaves Xdg() absent.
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
    // Registering once beforehand shows that the later refusal comes from the configuration, not
    // from the setup.
    MakeDatabase(Legacy());
    ASSERT_EQ(Tool("register").status, 0);
    ASSERT_TRUE(Registered(Legacy()));
    const test::IssuedCert ca = test::UserCertificate("CA", "01");
    // WriteTestDeployment writes velkapc.conf into Bin(), beside the tool copy; the JSON is then
    // read, publishToSharedNssDb set to false, and written back.
    test::WriteTestDeployment(Bin(), "https://portal.example", "", test::CertToPem(ca.cert.get()));
    nlohmann::json conf = nlohmann::json::parse(test::ReadFileBytes(Bin() + "/velkapc.conf"));
    conf["publishToSharedNssDb"] = false;
    test::WriteFileBytes(Bin() + "/velkapc.conf", conf.dump());

    // Unregister still works under this setting and removes the earlier entry; register then exits
    // with status 1 and prints why.
    ASSERT_EQ(Tool("unregister").status, 0);
    const test::CommandResult refused = Tool("register");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("registration is turned off"), std::string::npos)
        << refused.output;
    EXPECT_FALSE(Registered(Legacy()));
}

// Legacy() and the profile are given a master password while Xdg() is not, so only Xdg() can be
// registered.
TEST_F(TokenRegistrationTest, DatabaseWithAMasterPasswordIsLeftAloneWithOneWarning) {
    // Also the engine's, which every step meets: nothing is removed, merged or linked.
    MakeDatabase(Legacy(), "s3cret");
    MakeDatabase(Xdg());
    MakeDatabase(FirefoxRoot() + "/locked.default", "s3cret");
    FirefoxProfiles(FirefoxRoot(), "[Profile0]\nName=p\nIsRelative=1\nPath=locked.default\n");
    // pkcs11.txt holds the module list, so unchanged bytes show the locked profile was never
    // written.
    const std::string before = test::ReadFileBytes(FirefoxRoot() + "/locked.default/pkcs11.txt");
    const test::CommandResult registered = Tool("register");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_EQ(test::ReadFileBytes(FirefoxRoot() + "/locked.default/pkcs11.txt"), before);
    const std::string warning =
        "WARN - NSS 模組註冊: " + FirefoxRoot() + "/locked.default 設有主密碼, 不予變更\n";
    const std::string log = Log();
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // find equals rfind only when the warning appears once, although several steps meet the same
    // locked database.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    const std::string engineWarning =
        "WARN - NSS 模組註冊: " + Legacy() + " 設有主密碼, 不予變更\n";
    EXPECT_NE(log.find(engineWarning), std::string::npos) << log;
    EXPECT_EQ(log.find(engineWarning), log.rfind(engineWarning)) << log;
    // A locked Legacy() stays a real folder and is not swapped for the link to Xdg().
    EXPECT_FALSE(fs::is_symlink(Legacy()));
    EXPECT_FALSE(Registered(Legacy()));
    EXPECT_TRUE(Registered(Xdg())) << "the other databases are registered all the same";
}

// What tells the tool that a browser has its database open.
struct BrowserLock {
    // Suffix of the instantiated test's name.
    const char* name;
    // True: the lock sits in the profile folder and that profile is the open database; false: the
    // lock sits in ~/.config/chromium and Legacy() is the open one.
    bool firefox;
    // Creates the lock in folder; a lock that lasts only while a descriptor is open keeps that
    // descriptor in held.
    std::function<void(const std::string& folder, std::optional<UniqueFd>& held)> take;
};

// Runs the test below once for each BrowserLock value.
class LockedBrowserTest : public TokenRegistrationTest,
                          public testing::WithParamInterface<BrowserLock> {};

// A browser reads its module list when it starts: the entry written while it runs is what its
// next start needs, so that a certificate imported on the first day works after a restart.
TEST_P(LockedBrowserTest, ModuleEntryIsWrittenWhileTheBrowserRuns) {
    const std::string profile = FirefoxRoot() + "/abc.default";
    MakeDatabase(profile);
    FirefoxProfiles(FirefoxRoot(), "[Profile0]\nName=p\nIsRelative=1\nPath=abc.default\n");
    MakeDatabase(Legacy());
    // running is the database the fake browser has open; the other one must be registered too.
    const std::string running = GetParam().firefox ? profile : Legacy();
    const std::string lockFolder = GetParam().firefox ? profile : home / ".config/chromium";
    fs::create_directories(lockFolder);
    // held lives to the end of the test, so an fcntl lock stays held while register runs.
    std::optional<UniqueFd> held;
    GetParam().take(lockFolder, held);
    // The listing taken now shows afterwards that register added only the module entry, not
    // certificates, to the open database.
    const std::string certificatesBefore = Certificates(running);

    const test::CommandResult registered = Tool("register");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_TRUE(Registered(running));
    EXPECT_TRUE(Registered(GetParam().firefox ? Legacy() : profile));
    EXPECT_EQ(Certificates(running), certificatesBefore);
    EXPECT_NE(Tool("where").output.find("registered: " + running), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LockedBrowserTest,
    testing::Values(BrowserLock{"FirefoxLockLink", true,
                                [](const std::string& folder, std::optional<UniqueFd>&) {
                                    // The lock link's target ends in +pid of this test process,
                                    // which is alive, so the lock looks held.
                                    fs::create_symlink("127.0.1.1:+" + std::to_string(::getpid()),
                                                       folder + "/lock");
                                }},
                    BrowserLock{"FirefoxParentLock", true,
                                [](const std::string& folder, std::optional<UniqueFd>& held) {
                                    // Creates .parentlock and takes a write lock with F_SETLK;
                                    // l_start and l_len stay zero, which covers the whole file.
                                    held.emplace(::open((folder + "/.parentlock").c_str(),
                                                        O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                                    struct flock lock = {};
                                    lock.l_type = F_WRLCK;
                                    lock.l_whence = SEEK_SET;
                                    ASSERT_EQ(::fcntl(held->get(), F_SETLK, &lock), 0);
                                }},
                    BrowserLock{"ChromiumSingletonLock", false,
                                [](const std::string& folder, std::optional<UniqueFd>&) {
                                    // SingletonLock links to this host's name and this process's
                                    // pid, the form a running browser leaves.
                                    fs::create_symlink(
                                        HostName() + "-" + std::to_string(::getpid()),
                                        folder + "/SingletonLock");
                                }}),
    [](const testing::TestParamInfo<BrowserLock>& info) { return std::string(info.param.name); });

// The profiles.ini entries leave FirefoxRoot() by .., by a second slash before an absolute path,
// through a symlinked folder, and by an absolute path containing ...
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
    // The module lists of both outside databases are kept to show register leaves them byte for
    // byte unchanged.
    const std::string outsideBefore = test::ReadFileBytes(outside + "/pkcs11.txt");
    const std::string linkedBefore = test::ReadFileBytes(home / "elsewhere/db/pkcs11.txt");
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_EQ(test::ReadFileBytes(outside + "/pkcs11.txt"), outsideBefore);
    EXPECT_EQ(test::ReadFileBytes(home / "elsewhere/db/pkcs11.txt"), linkedBefore);
    const std::string log = Log();
    // Only three paths are checked for a warning; the other two need only leave the files
    // unchanged.
    for (const std::string path : {"../outside", "x/../../outside", "linked.default"}) {
        EXPECT_NE(log.find("WARN - NSS 模組註冊: 略過 Firefox 設定檔路徑 " + path),
                  std::string::npos)
            << path << '\n'
            << log;
    }
}

// Keys 3, 4, 4 and 5: USER02 and MYBANK share key 4, so removing the earlier USER02 copy must not
// take the key that MYBANK still uses.
TEST_F(TokenRegistrationTest, EarlierCopiesGoAndTheUsersOwnEntriesStay) {
    const test::IssuedCert ours = WithKey("USER01", "1001", 3);
    // Renewed with the same key as a certificate the user imported himself.
    const test::IssuedCert oursSharingKey = WithKey("USER02", "1002", 4);
    const test::IssuedCert usersOwnCopy = WithKey("MYBANK", "1003", 4);
    const test::IssuedCert usersOther = WithKey("OTHER", "1004", 5);
    AddToMy(ours);
    AddToMy(oursSharingKey);
    AddToMy(usersOwnCopy);
    MakeDatabase(Legacy());
    // EarlierNickname forms the CN plus the first 8 hex digits of the SHA-256 fingerprint, the
    // name an older client gave its copies.
    ImportWithKey(Legacy(), ours, EarlierNickname("USER01", ours));
    ImportWithKey(Legacy(), oursSharingKey, EarlierNickname("USER02", oursSharingKey));
    // A certificate of the store that the user imported himself, under a name of his own, and
    // one of his with a name that looks like ours.
    ImportWithKey(Legacy(), usersOwnCopy, "my bank");
    // OTHER is not in the store, so a look-alike name alone must not get it removed.
    ImportWithKey(Legacy(), usersOther, "OTHER (ABCDEF01)");
    // Four imports leave three key IDs, since two certificates share key 4.
    ASSERT_EQ(Keys(Legacy()).size(), 3u);

    ASSERT_EQ(Tool("register").status, 0);
    const std::string listing = Certificates(Legacy());
    EXPECT_EQ(listing.find("USER01"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("USER02"), std::string::npos) << listing;
    EXPECT_NE(listing.find("my bank"), std::string::npos) << listing;
    EXPECT_NE(listing.find("OTHER (ABCDEF01)"), std::string::npos) << listing;
    // Key 3 leaves with the USER01 copy; key 4 stays because MYBANK still uses it.
    EXPECT_EQ(Keys(Legacy()), (std::set<std::string>{KeyId(usersOwnCopy), KeyId(usersOther)}));
    // Each removal is logged with the removed certificate's full uppercase SHA-256 fingerprint.
    for (const test::IssuedCert* removed : {&ours, &oursSharingKey}) {
        const std::string der = test::CertToDer(removed->cert.get());
        EXPECT_NE(Log().find("INFO - NSS 模組註冊: 已自 " + Legacy() + " 移除先前版本複製的憑證 " +
                             HexUpper(Sha256(std::vector<unsigned char>(der.begin(), der.end())))),
                  std::string::npos)
            << Log();
    }
}

// Two databases that each hold something of the user's stay two: both are registered, nothing
// moves or merges, and where says what the user can do.
TEST_F(TokenRegistrationTest, SeparateDatabasesStaySeparateAndBothAreRegistered) {
    // Each database holds a certificate the user imported; Legacy() also holds an earlier copy of
    // ours and a module of the user's.
    const test::IssuedCert ours = WithKey("USER01", "1001", 3);
    const test::IssuedCert legacyOwn = WithKey("LEGACY", "2001", 4);
    const test::IssuedCert xdgOwn = WithKey("XDGUSER", "2002", 5);
    AddToMy(ours);
    MakeDatabase(Legacy());
    MakeDatabase(Xdg());
    ImportWithKey(Legacy(), ours, EarlierNickname("USER01", ours));
    ImportWithKey(Legacy(), legacyOwn, "legacy own");
    ImportWithKey(Xdg(), xdgOwn, "xdg own");
    AddUserModule(Legacy());

    // A second register must neither merge nor link databases the first run left apart.
    for (int run = 0; run < 2; ++run) {
        const test::CommandResult registered = Tool("register");
        ASSERT_EQ(registered.status, 0) << registered.output;
    }
    EXPECT_FALSE(fs::is_symlink(Legacy()));
    // .pki holds only nssdb, so nothing was set aside or renamed.
    EXPECT_EQ(test::FolderEntries(home / ".pki"), std::vector<std::string>{"nssdb"});
    // The earlier USER01 copy and its key 3 are gone while each database keeps the user's own key.
    EXPECT_EQ(Keys(Legacy()), std::set<std::string>{KeyId(legacyOwn)});
    EXPECT_EQ(Keys(Xdg()), std::set<std::string>{KeyId(xdgOwn)});
    EXPECT_EQ(Certificates(Legacy()).find("USER01"), std::string::npos);
    EXPECT_EQ(Certificates(Xdg()).find("legacy own"), std::string::npos);
    // The user's own module entry survives next to ours.
    EXPECT_NE(Modules(Legacy()).find("user module"), std::string::npos);
    EXPECT_TRUE(Registered(Legacy()));
    EXPECT_TRUE(Registered(Xdg()));
    const std::string where = Tool("where").output;
    EXPECT_NE(where.find("separate databases: " + Legacy() + " and " + Xdg()), std::string::npos)
        << where;
}

// A ~/.pki/nssdb that holds nothing of the user's (only our earlier copies, gone now) gives way
// to the link; it is kept aside, never deleted.
TEST_F(TokenRegistrationTest, LegacyDatabaseHoldingOnlyEarlierCopiesGivesWayToTheLink) {
    // Legacy() holds only an earlier copy of a store certificate, so once that copy is removed
    // nothing of the user's remains in it.
    const test::IssuedCert ours = WithKey("USER01", "1001", 3);
    AddToMy(ours);
    MakeDatabase(Legacy());
    MakeDatabase(Xdg());
    ImportWithKey(Legacy(), ours, EarlierNickname("USER01", ours));

    const test::CommandResult registered = Tool("register");
    ASSERT_EQ(registered.status, 0) << registered.output;
    EXPECT_EQ(fs::read_symlink(Legacy()), "../.local/share/pki/nssdb");
    EXPECT_TRUE(Registered(Legacy()));
    std::vector<std::string> aside;
    for (const std::string& name : test::FolderEntries(home / ".pki")) {
        // rfind with position 0 is a starts-with test, matching the folders set aside under this
        // prefix.
        if (name.rfind("nssdb.velkapc-empty-", 0) == 0) {
            aside.push_back(home / ".pki/" + name);
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    // The kept folder still holds its database file.
    EXPECT_TRUE(fs::exists(aside.front() + "/cert9.db"));
    // A second register finds the link in place and sets nothing further aside, leaving two
    // entries in .pki.
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_EQ(test::FolderEntries(home / ".pki").size(), 2u) << "the link and the kept folder";
}

}  // namespace
}  // namespace velka
