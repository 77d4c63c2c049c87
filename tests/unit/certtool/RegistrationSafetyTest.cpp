// The registration runs at every start of the client, on databases that belong to the user and to
// his other programs: what it must never cost him, on homes a careful user and a hostile
// neighbour make.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>

#include "TokenRegistrationFixture.h"
#include "support/UniqueFd.h"

namespace velka {
namespace {

namespace fs = std::filesystem;
using test::WithKey;

class RegistrationSafetyTest : public test::TokenRegistrationFixture {
  protected:
    // The names of the modules the database lists (NSS's own included), in order.
    static std::vector<std::string> ModuleNames(const std::string& folder) {
        const std::string text = test::ReadFileBytes(folder + "/pkcs11.txt");
        std::vector<std::string> names;
        const std::regex name("(^|\n)name=([^\n]*)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
             it != std::sregex_iterator(); ++it) {
            names.push_back((*it)[2]);
        }
        return names;
    }

    // A database of the user's with a certificate and key of his own and a module of his.
    void UsersOwnDatabase(const std::string& folder, const test::IssuedCert& own) {
        MakeDatabase(folder);
        ImportWithKey(folder, own, "my own");
        AddUserModule(folder);
    }
};

// ~/.local/share/pki or its nssdb as a link to ~/.pki/nssdb (one database for old and new
// Chromium): one database, registered once, nothing moved.
struct SharedByLink {
    const char* name;
    const char* link;    // below the home folder
    const char* target;  // relative to the link's folder
};

class OneDatabaseThroughALinkTest : public RegistrationSafetyTest,
                                    public testing::WithParamInterface<SharedByLink> {};

TEST_P(OneDatabaseThroughALinkTest, IsOneDatabaseAndStaysWhereItIs) {
    const test::IssuedCert own = WithKey("OWNUSER", "3001", 4);
    UsersOwnDatabase(Legacy(), own);
    const std::string link = home / GetParam().link;
    fs::create_directories(fs::path(link).parent_path());
    fs::create_directory_symlink(GetParam().target, link);
    ASSERT_TRUE(fs::exists(Xdg() + "/cert9.db"));

    for (int run = 0; run < 2; ++run) {
        const test::CommandResult registered = Tool("register");
        EXPECT_EQ(registered.status, 0) << registered.output;
    }
    EXPECT_FALSE(fs::is_symlink(Legacy()));
    EXPECT_EQ(fs::read_symlink(link), GetParam().target);
    EXPECT_EQ(test::FolderEntries(home / ".pki"), std::vector<std::string>{"nssdb"});
    EXPECT_NE(Certificates(Legacy()).find("my own"), std::string::npos);
    EXPECT_EQ(Keys(Legacy()), std::set<std::string>{KeyId(own)});
    EXPECT_TRUE(Registered(Legacy()));
    const std::string where = Tool("where").output;
    EXPECT_NE(where.find("registered: " + Legacy()), std::string::npos) << where;
    EXPECT_EQ(where.find("separate databases"), std::string::npos) << where;
}

INSTANTIATE_TEST_SUITE_P(
    Links, OneDatabaseThroughALinkTest,
    testing::Values(SharedByLink{"PkiFolder", ".local/share/pki", "../../.pki"},
                    SharedByLink{"NssdbFolder", ".local/share/pki/nssdb", "../../../.pki/nssdb"}),
    [](const testing::TestParamInfo<SharedByLink>& info) { return std::string(info.param.name); });

// What an earlier version left of such a home: the folder put aside as "merged" and
// ~/.pki/nssdb linked to the XDG path, which leads back to the link. The folder comes back.
TEST_F(RegistrationSafetyTest, FolderPutAsideIntoALoopComesBack) {
    const test::IssuedCert own = WithKey("OWNUSER", "3001", 4);
    UsersOwnDatabase(Legacy(), own);
    fs::create_directories(home / ".local/share");
    fs::create_directory_symlink("../../.pki", home / ".local/share/pki");
    const std::string aside = home / ".pki/nssdb.velkapc-merged-20261201-090000";
    fs::rename(Legacy(), aside);
    fs::create_directory_symlink(Xdg(), Legacy());

    const test::CommandResult registered = Tool("register");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_FALSE(fs::is_symlink(Legacy()));
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(Keys(Legacy()), std::set<std::string>{KeyId(own)});
    EXPECT_TRUE(Registered(Xdg()));
    EXPECT_NE(Modules(Legacy()).find("user module"), std::string::npos);
}

// Earlier versions copied the store's certificates with their keys into ~/.pki/nssdb. A copy goes
// only when the store's own key opens and nobody has the database open; otherwise it stays.
struct EarlierCopyCase {
    const char* name;
    bool storeKeyGone;     // the store's key file was lost: the copy's key is the last usable one
    const char* heldOpen;  // a file of the database another process holds open, or null
    const char* logLine;   // what the log says, after the database's path
};

class EarlierCopyTest : public RegistrationSafetyTest,
                        public testing::WithParamInterface<EarlierCopyCase> {};

TEST_P(EarlierCopyTest, StaysWhileItMayBeTheLastKeyOrTheDatabaseIsOpen) {
    const test::IssuedCert ours = WithKey("USER01", "1001", 3);
    AddToMy(ours);
    MakeDatabase(Legacy());
    MakeDatabase(Xdg());
    ImportWithKey(Legacy(), ours, EarlierNickname("USER01", ours));
    if (GetParam().storeKeyGone && !fs::remove(StoreFolder() + "/store.key")) {
        GTEST_SKIP() << "the store's key is in a keyring here";
    }
    // As a certutil, a mail program or another browser would: a file of the database open.
    std::optional<UniqueFd> held;
    if (GetParam().heldOpen != nullptr) {
        held.emplace(::open((Legacy() + "/" + GetParam().heldOpen).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(*held);
    }
    const test::CommandResult registered = Tool("register");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_NE(Certificates(Legacy()).find("USER01"), std::string::npos);
    EXPECT_EQ(Keys(Legacy()), std::set<std::string>{KeyId(ours)});
    EXPECT_FALSE(fs::is_symlink(Legacy())) << "a database that is open never moves";
    EXPECT_TRUE(Registered(Legacy())) << "the module entry is written all the same";
    EXPECT_NE(Log().find(Legacy() + GetParam().logLine), std::string::npos) << Log();

    // Closed, with the store's key there: the copy goes at the next run.
    held.reset();
    if (!GetParam().storeKeyGone) {
        ASSERT_EQ(Tool("register").status, 0);
        EXPECT_EQ(Keys(Xdg()).size(), 0u);
        EXPECT_EQ(fs::read_symlink(Legacy()), "../.local/share/pki/nssdb");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlierCopyTest,
                         testing::Values(EarlierCopyCase{"StoreKeyGone", true, nullptr,
                                                         " 中先前版本複製的憑證 "},
                                         EarlierCopyCase{"KeyDatabaseOpenElsewhere", false,
                                                         "key4.db", " 使用中 (process "},
                                         EarlierCopyCase{"CertificateDatabaseOpenElsewhere", false,
                                                         "cert9.db", " 使用中 (process "}),
                         [](const testing::TestParamInfo<EarlierCopyCase>& info) {
                             return std::string(info.param.name);
                         });

// An old-format database (cert8.db, key3.db) in ~/.pki/nssdb is the user's, whatever the tool
// can read of it: it stays where every program looks.
TEST_F(RegistrationSafetyTest, OldFormatDatabaseStaysWhereItIs) {
    MakeDatabase(Xdg());
    fs::create_directories(Legacy());
    const test::CommandResult made =
        test::RunCommand("certutil -N -d 'dbm:" + Legacy() + "' --empty-password");
    if (made.status != 0) {
        // NSS built without the old format: the files as such are what matters.
        test::WriteFileBytes(Legacy() + "/cert8.db", "old certificates");
        test::WriteFileBytes(Legacy() + "/key3.db", "old keys");
    }
    const std::vector<std::string> before = test::FolderEntries(Legacy());

    const test::CommandResult registered = Tool("register");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_FALSE(fs::is_symlink(Legacy()));
    EXPECT_EQ(test::FolderEntries(Legacy()), before);
    EXPECT_EQ(test::FolderEntries(home / ".pki"), std::vector<std::string>{"nssdb"});
    EXPECT_TRUE(Registered(Xdg()));
    const std::string where = Tool("where").output;
    EXPECT_NE(where.find("old-format database (cert8.db), left alone: " + Legacy()),
              std::string::npos)
        << where;
}

// Clients starting together (and the user's own runs) take turns: the database keeps its modules,
// NSS's own entry included, and lists ours once. NSS alone, with several writers at once, leaves
// lists without them.
TEST_F(RegistrationSafetyTest, RunsAtTheSameTimeKeepEveryModule) {
    MakeDatabase(Legacy());
    AddUserModule(Legacy());
    const std::vector<std::string> expected = {"NSS Internal PKCS #11 Module", "user module",
                                               "velkapc"};
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<test::CommandResult>> runs;
        for (int run = 0; run < 8; ++run) {
            const char* command = run % 2 == 0 ? "register" : "unregister";
            runs.push_back(
                std::async(std::launch::async, [this, command] { return Tool(command); }));
        }
        for (std::future<test::CommandResult>& run : runs) {
            const test::CommandResult result = run.get();
            EXPECT_EQ(result.status, 0) << result.output;
        }
        ASSERT_EQ(Tool("register").status, 0);
        std::vector<std::string> names = ModuleNames(Legacy());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
    }
}

// A full file system: NSS does not check its writes, so no change starts there.
TEST_F(RegistrationSafetyTest, FullFileSystemLosesNoModule) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    fs::create_directories(home / ".pki");
    if (::mount("tmpfs", (home / ".pki").c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
        ASSERT_EQ(errno, EPERM) << std::strerror(errno);
        GTEST_SKIP() << "this container lets no one mount a file system";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{home / ".pki"};
    MakeDatabase(Legacy());
    AddUserModule(Legacy());
    const std::string before = test::ReadFileBytes(Legacy() + "/pkcs11.txt");
    // Fill it to the last block.
    test::RunCommand("dd if=/dev/zero of='" + home / ".pki/filler" + "' bs=4k 2>/dev/null");

    const test::CommandResult registered = Tool("register");
    EXPECT_NE(registered.status, 0) << "the run says it could not register";
    EXPECT_EQ(test::ReadFileBytes(Legacy() + "/pkcs11.txt"), before);
    EXPECT_NE(Modules(Legacy()).find("user module"), std::string::npos);
    EXPECT_NE(Log().find("WARN - NSS 模組註冊: " + Legacy() + " 所在的磁碟空間不足, 不予變更"),
              std::string::npos)
        << Log();

    // Room again: the entry is written.
    fs::remove(home / ".pki/filler");
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_TRUE(Registered(Legacy()));
    EXPECT_NE(Modules(Legacy()).find("user module"), std::string::npos);
}

// Another user of the machine, made for the test and removed after it.
class OtherUser {
  public:
    OtherUser() : name_("velkat" + std::to_string(std::random_device()() % 1000000)) {
        made_ = test::RunCommand("useradd -M -N -s /usr/sbin/nologin " + name_).status == 0;
    }
    ~OtherUser() {
        if (made_) {
            test::RunCommand("userdel " + name_);
        }
    }
    bool Made() const { return made_; }
    // Runs a shell command as that user.
    test::CommandResult Run(const std::string& command) const {
        return test::RunCommand("runuser -u " + name_ + " -- sh -c \"" + command + "\"");
    }
    const std::string& Name() const { return name_; }

  private:
    std::string name_;
    bool made_ = false;
};

// A database another user can write or made himself is not the user's: never registered in,
// never merged from, never linked to.
struct ForeignCase {
    const char* name;
    const char* linkedFolder;  // below the home folder, linked to the shared folder's
    bool sticky;               // the shared folder is like /tmp; else the other user's own, 0777
};

class ForeignFolderTest : public RegistrationSafetyTest,
                          public testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignFolderTest, IsPassedOverWithAWarning) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making another user needs root";
    }
    const OtherUser other;
    ASSERT_TRUE(other.Made());
    // Outside the home folder, where the other user can reach it.
    std::string pattern = fs::temp_directory_path() / "velkapc-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string shared = pattern;
    struct Remove {
        std::string path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{shared};
    ASSERT_EQ(::chmod(shared.c_str(), GetParam().sticky ? 01777 : 0777), 0);
    if (!GetParam().sticky) {
        ASSERT_EQ(test::RunCommand("chown " + other.Name() + " '" + shared + "'").status, 0);
    }
    // The neighbour's database, with a CA he trusts for servers.
    const test::IssuedCert ca = test::UserCertificate("NEIGHBOUR CA", "4001");
    const std::string caFile = shared + "/ca.pem";
    test::WriteFileBytes(caFile, test::CertToPem(ca.cert.get()));
    ASSERT_EQ(::chmod(caFile.c_str(), 0644), 0);
    const std::string theirs = shared + "/pki/nssdb";
    const test::CommandResult made = other.Run(
        "umask 0; mkdir -p " + theirs + " && certutil -N -d sql:" + theirs +
        " --empty-password && certutil -A -n neighbour -t C,, -i " + caFile + " -d sql:" + theirs);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string pkcs11Before = test::ReadFileBytes(theirs + "/pkcs11.txt");

    // The user's own database on the other path.
    const test::IssuedCert own = WithKey("OWNUSER", "3001", 4);
    const bool legacyLinked = std::string(GetParam().linkedFolder) == ".pki";
    const std::string mine = legacyLinked ? Xdg() : Legacy();
    UsersOwnDatabase(mine, own);
    fs::create_directories(fs::path(home / GetParam().linkedFolder).parent_path());
    fs::create_directory_symlink(shared + "/pki", home / GetParam().linkedFolder);
    const std::string linked = legacyLinked ? Legacy() : Xdg();

    const test::CommandResult registered = Tool("register");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_EQ(test::ReadFileBytes(theirs + "/pkcs11.txt"), pkcs11Before);
    EXPECT_TRUE(Keys(theirs).empty()) << "none of the user's keys went there";
    EXPECT_EQ(Certificates(mine).find("neighbour"), std::string::npos);
    EXPECT_EQ(Keys(mine), std::set<std::string>{KeyId(own)});
    EXPECT_TRUE(Registered(mine));
    EXPECT_NE(Log().find("WARN - NSS 模組註冊: 略過 " + linked + " (不是使用者自己的資料夾: "),
              std::string::npos)
        << Log();
    EXPECT_NE(Tool("where").output.find("passed over, not yours alone"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ForeignFolderTest,
    testing::Values(ForeignCase{"LegacyInStickySharedFolder", ".pki", true},
                    ForeignCase{"XdgInAnotherUsersWritableFolder", ".local/share/pki", false}),
    [](const testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

// A folder writable by its group is the user's own only when the group is his alone (a user
// private group, as a umask of 002 leaves it).
TEST_F(RegistrationSafetyTest, GroupWritableFolderIsOwnOnlyForTheUsersPrivateGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a folder's group needs root";
    }
    MakeDatabase(Legacy());
    ASSERT_EQ(::chmod((home / ".pki").c_str(), 0775), 0);
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_TRUE(Registered(Legacy())) << "root's group is root's alone";

    ASSERT_EQ(Tool("unregister").status, 0);
    ASSERT_EQ(::chown((home / ".pki").c_str(), 0, 100), 0);  // the shared group "users"
    ASSERT_EQ(Tool("register").status, 0);
    EXPECT_FALSE(Registered(Legacy()));
    EXPECT_NE(Log().find("略過 " + Legacy() + " (不是使用者自己的資料夾: " + home.path() +
                         "/.pki may be written by others)"),
              std::string::npos)
        << Log();
}

// The link ~/.pki/nssdb is relative; one an earlier version made absolute is made relative, and
// one that leads nowhere since the home folder moved is made again.
TEST_F(RegistrationSafetyTest, LinkSurvivesAMoveOfTheHomeFolder) {
    const std::string before = home / "before";
    const std::string after = home / "after";
    MakeDatabase(before + "/.local/share/pki/nssdb");
    fs::create_directories(before + "/.pki");
    fs::create_directory_symlink(before + "/.local/share/pki/nssdb", before + "/.pki/nssdb");
    fs::rename(before, after);
    ASSERT_FALSE(fs::exists(after + "/.pki/nssdb"));

    const test::CommandResult registered = Tool("register", after);
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_EQ(fs::read_symlink(after + "/.pki/nssdb"), "../.local/share/pki/nssdb");
    EXPECT_TRUE(Registered(after + "/.pki/nssdb"));
    EXPECT_NE(Log(after).find("INFO - NSS 模組註冊: 已將 " + after + "/.pki/nssdb 連結至 "),
              std::string::npos)
        << Log(after);
}

// profiles.ini and a module list as FIFOs: the run neither waits for them nor takes them for
// what they are named.
TEST_F(RegistrationSafetyTest, FifoForAConfigurationFileNeverHangsTheRun) {
    MakeDatabase(Legacy());
    fs::create_directories(FirefoxRoot());
    ASSERT_EQ(::mkfifo((FirefoxRoot() + "/profiles.ini").c_str(), 0600), 0);
    const std::string root = home / ".config/mozilla/firefox";
    FirefoxProfiles(root, "[Profile0]\nIsRelative=1\nPath=abc.default\n");
    const std::string profile = root + "/abc.default";
    MakeDatabase(profile);
    fs::remove(profile + "/pkcs11.txt");
    ASSERT_EQ(::mkfifo((profile + "/pkcs11.txt").c_str(), 0600), 0);

    for (const char* command : {"register", "where"}) {
        const test::CommandResult run = test::RunCommand("timeout -k 2 20 " + ToolCommand(command));
        EXPECT_EQ(run.status, 0) << command << " (124: it hung)\n" << run.output;
    }
    EXPECT_TRUE(Registered(Legacy()));
    EXPECT_NE(
        Log().find("WARN - NSS 模組註冊: 略過 " + profile + " (pkcs11.txt is not a regular file)"),
        std::string::npos)
        << Log();
}

}  // namespace
}  // namespace velka
