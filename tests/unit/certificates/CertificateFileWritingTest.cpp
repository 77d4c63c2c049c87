#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "CertFactory.h"
#include "TempHome.h"
#include "certificates/CertificateFileWriting.h"
#include "status/RequestStatus.h"

namespace velka {
namespace {

using test::FileMode;
using test::ReadFileBytes;
using test::TempHome;

constexpr const char* kOld = "0ld-Pass";
constexpr const char* kNew = "n3w-Pass";

std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Lets a file grow to at most `bytes` in this process, so that a write fails midway.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        const rlimit limited{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
        // A note written meanwhile to a log file beyond the limit failed and left the stream
        // refusing every later write.
        std::cout.clear();
        std::cerr.clear();
    }

  private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

// Makes a folder refuse new files to this thread, root included: the folder loses its write
// permission and the thread the capability that would override it.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
        ::chmod(folder_.c_str(), 0555);
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) == 0) {
            __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
                reduced[cap / 32].effective &= ~(1u << (cap % 32));
            }
            dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
        }
    }
    ~ReadOnlyFolder() {
        if (dropped_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
        ::chmod(folder_.c_str(), 0700);
    }

    // False when this environment lets the thread create files there all the same.
    bool refusesNewFiles() const {
        const std::string probe = folder_ + "/probe";
        const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            return true;
        }
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

  private:
    std::string folder_;
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

ino_t InodeOf(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PasswordChange : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::CertSpec params;
        params.serialHex = "008A01";
        user_ = new test::IssuedCert(test::MakeCertificate(params));
    }
    static void TearDownTestSuite() { delete user_; }

    std::string WriteFile(int keyPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                          int certPbe = NID_pbe_WithSHA1And40BitRC2_CBC) {
        test::Pkcs12Spec params;
        params.entity = user_;
        params.password = kOld;
        params.keyPbe = keyPbe;
        params.certPbe = certPbe;
        params.iterations = 2000;
        params.macDigest = "SHA1";
        params.friendlyName = "velka";
        original = test::MakePkcs12(params);
        test::WriteFileBytes(path, original);
        return path;
    }

    TempHome home;
    RequestStatus status;
    std::string path = home / "user.pfx";
    std::string original;
    static test::IssuedCert* user_;
};

test::IssuedCert* PasswordChange::user_ = nullptr;

TEST_F(PasswordChange, RightPasswordRewritesTheFileKeepingItsProtection) {
    WriteFile();
    ::chmod(path.c_str(), 0600);
    status.SetStatus(ChangeCertificateFilePassword(path, kOld, kNew, "").Status());
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(status.errorMsg, StatusMessageUtf8(StatusCode::Success));

    const std::string changed = ReadFileBytes(path);
    EXPECT_NE(changed, original);
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(changed, kNew), test::Pkcs12KeyAndCertPem(original, kOld));
    EXPECT_EQ(test::Pkcs12Protection(changed, kNew), test::Pkcs12Protection(original, kOld));
    EXPECT_THROW(test::Pkcs12KeyAndCertPem(changed, kOld), std::runtime_error);
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_EQ(test::FolderEntries(home.path()), std::vector<std::string>{"user.pfx"});

    // The serial as the file's text, upper case, also passes.
    status.SetStatus(ChangeCertificateFilePassword(path, kNew, kOld, "8A01").Status());
    EXPECT_EQ(status.errorCode, 0);
}

TEST_F(PasswordChange, AesProtectedFileToo) {
    WriteFile(NID_aes_256_cbc, NID_aes_256_cbc);
    status.SetStatus(ChangeCertificateFilePassword(path, kOld, kNew, "8A01").Status());
    ASSERT_EQ(status.errorCode, 0);
    const std::string changed = ReadFileBytes(path);
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(changed, kNew), test::Pkcs12KeyAndCertPem(original, kOld));
    EXPECT_EQ(test::Pkcs12Protection(changed, kNew), test::Pkcs12Protection(original, kOld));
}

TEST_F(PasswordChange, EmptyPasswordsOnEitherSide) {
    WriteFile();
    status.SetStatus(ChangeCertificateFilePassword(path, kOld, "", "").Status());
    ASSERT_EQ(status.errorCode, 0);
    status.SetStatus(ChangeCertificateFilePassword(path, "", kNew, "").Status());
    ASSERT_EQ(status.errorCode, 0);
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(ReadFileBytes(path), kNew),
              test::Pkcs12KeyAndCertPem(original, kOld));
}

struct RefusedChange {
    const char* label;
    std::string oldPassword;
    std::string serial;
    bool emptyPath;
    int32_t code;
};

class RefusedPasswordChange : public PasswordChange,
                              public testing::WithParamInterface<RefusedChange> {};

TEST_P(RefusedPasswordChange, LeavesTheFileUntouched) {
    WriteFile();
    const RefusedChange& c = GetParam();
    status.SetStatus(
        ChangeCertificateFilePassword(c.emptyPath ? "" : path, c.oldPassword, kNew, c.serial)
            .Status());
    EXPECT_EQ(status.errorCode, c.code);
    EXPECT_EQ(status.errorMsg, StatusMessageUtf8(static_cast<StatusCode>(c.code)));
    EXPECT_EQ(ReadFileBytes(path), original);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPasswordChange,
    testing::Values(RefusedChange{"WrongOldPassword", "wrong", "", false, 1212013},
                    RefusedChange{"LowerCaseSerial", kOld, "8a01", false, 1214105},
                    RefusedChange{"OtherSerial", kOld, "8A02", false, 1214105},
                    RefusedChange{"NoCurrentFile", kOld, "", true, 1214111}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PasswordChange, NotACertificateFileIsAFailedChange) {
    test::WriteFileBytes(path, "plain text");
    status.SetStatus(ChangeCertificateFilePassword(path, kOld, kNew, "").Status());
    EXPECT_EQ(status.errorCode, 1214111);
    EXPECT_EQ(ReadFileBytes(path), "plain text");
}

TEST_F(PasswordChange, AWriteFailingMidwayLeavesTheOldFile) {
    WriteFile();
    {
        FileSizeLimit limit(100);
        status.SetStatus(ChangeCertificateFilePassword(path, kOld, kNew, "").Status());
        EXPECT_EQ(status.errorCode, 1214111);
    }
    EXPECT_EQ(ReadFileBytes(path), original);
    EXPECT_EQ(test::FolderEntries(home.path()), std::vector<std::string>{"user.pfx"});
}

TEST_F(PasswordChange, ThroughASymbolicLinkChangesTheFileItPointsTo) {
    std::filesystem::create_directories(home / "certs");
    std::filesystem::create_directories(home / "links");
    WriteFile();
    std::filesystem::rename(path, home / "certs/user.pfx");
    const std::string link = home / "links/my.pfx";
    std::filesystem::create_symlink("../certs/user.pfx", link);

    status.SetStatus(ChangeCertificateFilePassword(link, kOld, kNew, "").Status());
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "../certs/user.pfx");
    // The file behind the link now opens with the new password only.
    status.SetStatus(
        ChangeCertificateFilePassword(home / "certs/user.pfx", kOld, kNew, "").Status());
    EXPECT_EQ(status.errorCode, 1212013);
    status.SetStatus(ChangeCertificateFilePassword(link, kNew, kOld, "").Status());
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(test::FolderEntries(home / "certs"), std::vector<std::string>{"user.pfx"});
    EXPECT_EQ(test::FolderEntries(home / "links"), std::vector<std::string>{"my.pfx"});
}

TEST_F(PasswordChange, KeepsTheFilesModeAndOwner) {
    WriteFile();
    ::chmod(path.c_str(), 0640);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    status.SetStatus(ChangeCertificateFilePassword(path, kOld, kNew, "").Status());
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(FileMode(path), 0640u);
    if (root) {
        struct stat st = {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

TEST_F(PasswordChange, WritableFileInAReadOnlyFolderIsChangedInPlace) {
    WriteFile();
    const ino_t inode = InodeOf(path);
    {
        ReadOnlyFolder folder(home.path());
        if (!folder.refusesNewFiles()) {
            GTEST_SKIP() << "this environment lets the test create files in any folder";
        }
        status.SetStatus(ChangeCertificateFilePassword(path, kOld, kNew, "").Status());
        EXPECT_EQ(status.errorCode, 0);
    }
    EXPECT_EQ(InodeOf(path), inode);
    status.SetStatus(ChangeCertificateFilePassword(path, kNew, kOld, "").Status());
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(test::FolderEntries(home.path()), std::vector<std::string>{"user.pfx"});
}

class WriteCertificateFileTest : public testing::Test {
  protected:
    TempHome home;
    RequestStatus status;
    const std::string bytes = "certificate file bytes";
};

TEST_F(WriteCertificateFileTest, CreatesTheFoldersAndAPrivateFile) {
    const std::string path = home / "a/b/c/x.pfx";
    status.SetStatus(WriteCertificateFile(path, Bytes(bytes)).Status());
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_EQ(FileMode(home / "a"), 0700u);
    EXPECT_EQ(FileMode(home / "a/b/c"), 0700u);

    status.SetStatus(WriteCertificateFile(path, Bytes(std::string("replaced"))).Status());
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(ReadFileBytes(path), "replaced");
    EXPECT_EQ(test::FolderEntries(home / "a/b/c"), std::vector<std::string>{"x.pfx"});
}

TEST_F(WriteCertificateFileTest, FailuresLeaveAnExistingFileAsItWas) {
    const std::string path = home / "x.pfx";
    test::WriteFileBytes(path, "old");
    {
        FileSizeLimit limit(10);
        status.SetStatus(WriteCertificateFile(path, Bytes(bytes)).Status());
    }
    EXPECT_EQ(status.errorCode, 1214001);
    EXPECT_EQ(ReadFileBytes(path), "old");

    status.SetStatus(WriteCertificateFile(path, {}).Status());  // nothing to write would empty it
    EXPECT_EQ(status.errorCode, 1214001);
    EXPECT_EQ(ReadFileBytes(path), "old");
    EXPECT_EQ(test::FolderEntries(home.path()), std::vector<std::string>{"x.pfx"});
}

TEST_F(WriteCertificateFileTest, InPlaceWriteFailingMidwayPutsTheOldBytesBack) {
    const std::string path = home / "x.pfx";
    test::WriteFileBytes(path, "old");
    {
        ReadOnlyFolder folder(home.path());
        if (!folder.refusesNewFiles()) {
            GTEST_SKIP() << "this environment lets the test create files in any folder";
        }
        FileSizeLimit limit(10);
        status.SetStatus(WriteCertificateFile(path, Bytes(bytes)).Status());
        EXPECT_EQ(status.errorCode, 1214001);
        EXPECT_EQ(ReadFileBytes(path), "old");
    }
    {
        // Without the limit the same write goes through, in place.
        ReadOnlyFolder folder(home.path());
        status.SetStatus(WriteCertificateFile(path, Bytes(bytes)).Status());
    }
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_EQ(test::FolderEntries(home.path()), std::vector<std::string>{"x.pfx"});
}

struct UnwritablePath {
    const char* label;
    std::string relative;
    int32_t code;
};

class WriteCertificateFileRefused : public WriteCertificateFileTest,
                                    public testing::WithParamInterface<UnwritablePath> {};

TEST_P(WriteCertificateFileRefused, GivesItsCode) {
    test::WriteFileBytes(home / "plain", "a regular file");
    std::filesystem::create_directory(home / "folder.pfx");
    testing::internal::CaptureStderr();
    status.SetStatus(WriteCertificateFile(home / GetParam().relative, Bytes(bytes)).Status());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.errorCode, GetParam().code);
    EXPECT_EQ(status.errorMsg, StatusMessageUtf8(static_cast<StatusCode>(GetParam().code)));
    EXPECT_EQ(ReadFileBytes(home / "plain"), "a regular file");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCertificateFileRefused,
    testing::Values(UnwritablePath{"ParentIsARegularFile", "plain/x.pfx", 1214001},
                    UnwritablePath{"PathNamesAFolder", "folder.pfx", 1214001},
                    UnwritablePath{"PathEndsWithSeparator", "new/", 1214001},
                    UnwritablePath{"MalformedFolderName", "bad\xff/x.pfx", 1214003},
                    // The system would stop at the NUL and write into "plain" itself.
                    UnwritablePath{"NulCutsThePath", std::string("plain\0/x.pfx", 12), 1214001}),
    [](const auto& info) { return std::string(info.param.label); });

// A link in a folder where anyone may create entries, like the system's temporary folder, is
// followed only where the kernel itself would follow it (fs.protected_symlinks): the link is
// ours, or the folder's owner's, or the folder is not sticky.
struct LinkInSharedFolder {
    const char* label;
    mode_t folderMode;
    bool linkOfAnotherUser;
    bool folderOfTheLinksOwner;
    bool followed;
};

class LinkInSharedFolderTest : public WriteCertificateFileTest,
                               public testing::WithParamInterface<LinkInSharedFolder> {};

TEST_P(LinkInSharedFolderTest, FollowedOnlyWhereTheKernelWould) {
    const LinkInSharedFolder& c = GetParam();
    constexpr uid_t kOtherUser = 4242;
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    const std::string shared = home / "shared";
    const std::string target = home / "mine.pfx";
    const std::string link = shared + "/cert.pfx";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
    test::WriteFileBytes(target, "the user's file");
    std::filesystem::create_symlink(target, link);
    if (c.linkOfAnotherUser) {
        ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    }
    if (c.folderOfTheLinksOwner) {
        ASSERT_EQ(::chown(shared.c_str(), kOtherUser, kOtherUser), 0);
    }

    status.SetStatus(WriteCertificateFile(link, Bytes(bytes)).Status());
    EXPECT_EQ(status.errorCode, c.followed ? 0 : 1214001);
    EXPECT_EQ(ReadFileBytes(target), c.followed ? bytes : "the user's file");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::FolderEntries(shared), std::vector<std::string>{"cert.pfx"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkInSharedFolderTest,
    testing::Values(LinkInSharedFolder{"OursInAStickyFolder", 01777, false, false, true},
                    LinkInSharedFolder{"AnotherUsersInAStickyFolder", 01777, true, false, false},
                    LinkInSharedFolder{"TheFolderOwnersInAStickyFolder", 01777, true, true, true},
                    LinkInSharedFolder{"AnotherUsersInAFolderNotSticky", 0777, true, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CreateFolderChain, CreatesTheFoldersBeforeEachSeparator) {
    TempHome home;
    CreateFolderChain(home / "a/b/");
    CreateFolderChain(home / "c/d");
    CreateFolderChain(home / "bad\xff/x");  // reported nowhere
    EXPECT_TRUE(std::filesystem::is_directory(home / "a/b"));
    EXPECT_TRUE(std::filesystem::is_directory(home / "c"));
    EXPECT_FALSE(std::filesystem::exists(home / "c/d"));
}

}  // namespace
}  // namespace velka
