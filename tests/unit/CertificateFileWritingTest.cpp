/*
 * Tests certificate file writing in a temporary home: changing a PKCS#12 file's password, writing
 * a certificate file together with its folders, and creating a folder chain. Failures are forced
 * with an RLIMIT_FSIZE limit that stops a write partway. Each failing case checks that the earlier
 * file is unchanged byte for byte and that no other entry is left in the folder.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "CertFactory.h"
#include "TempHome.h"
#include "certificates/CertificateFileWriting.h"

namespace velka {
namespace {

using test::FileMode;
using test::ReadFileBytes;
using test::TempHome;

constexpr const char* kOld = "0ld-Pass";
constexpr const char* kNew = "n3w-Pass";

// A view over the string's bytes. It borrows the string, so the string must outlive the call.
std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Lets a file grow to at most `bytes` in this process, so that a write fails midway.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // test process.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft limit back.
        const rlimit limited{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

  private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

class PasswordChange : public testing::Test {
  protected:
    // The certificate is built once for the whole suite, shared through a static pointer and freed
    // in TearDownTestSuite.
    static void SetUpTestSuite() {
        test::CertSpec params;
        params.serialHex = "008A01";
        user_ = new test::IssuedCert(test::MakeCertificate(params));
    }
    static void TearDownTestSuite() { delete user_; }

    // The defaults are triple-DES for the key and 40-bit RC2 for the certificate, with 2000
    // iterations and a SHA-1 MAC. The tests then compare the rewritten file's protection against
    // these settings.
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
    // Initialised after home, because members are constructed in declaration order.
    std::string path = home / "user.pfx";
    std::string original;
    static test::IssuedCert* user_;
};

test::IssuedCert* PasswordChange::user_ = nullptr;

TEST_F(PasswordChange, RightPasswordRewritesTheFileKeepingItsProtection) {
    WriteFile();
    ChangeCertificateFilePassword(status, path, kOld, kNew, "");
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(status.errorMsg, StatusMessageBig5(StatusCode::Success));

    const std::string changed = ReadFileBytes(path);
    EXPECT_NE(changed, original);
    // The new file must hold the same key and certificate under the new password, with the same
    // protection settings, and the old password must no longer open it.
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(changed, kNew), test::Pkcs12KeyAndCertPem(original, kOld));
    EXPECT_EQ(test::Pkcs12Protection(changed, kNew), test::Pkcs12Protection(original, kOld));
    EXPECT_THROW(test::Pkcs12KeyAndCertPem(changed, kOld), std::runtime_error);
    EXPECT_EQ(FileMode(path), 0600u);
    // Only user.pfx remains, so the rewrite leaves no temporary file behind.
    EXPECT_EQ(test::FolderEntries(home.path()), std::vector<std::string>{"user.pfx"});

    // The serial as the file's text, upper case, also passes.
    ChangeCertificateFilePassword(status, path, kNew, kOld, "8A01");
    EXPECT_EQ(status.errorCode, 0);
}

TEST_F(PasswordChange, AesProtectedFileToo) {
    WriteFile(NID_aes_256_cbc, NID_aes_256_cbc);
    ChangeCertificateFilePassword(status, path, kOld, kNew, "8A01");
    ASSERT_EQ(status.errorCode, 0);
    const std::string changed = ReadFileBytes(path);
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(changed, kNew), test::Pkcs12KeyAndCertPem(original, kOld));
    EXPECT_EQ(test::Pkcs12Protection(changed, kNew), test::Pkcs12Protection(original, kOld));
}

TEST_F(PasswordChange, EmptyPasswordsOnEitherSide) {
    WriteFile();
    ChangeCertificateFilePassword(status, path, kOld, "", "");
    ASSERT_EQ(status.errorCode, 0);
    ChangeCertificateFilePassword(status, path, "", kNew, "");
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
    // With emptyPath the call receives "", while the check below still reads the real file, which
    // must be unchanged.
    ChangeCertificateFilePassword(status, c.emptyPath ? "" : path, c.oldPassword, kNew, c.serial);
    EXPECT_EQ(status.errorCode, c.code);
    EXPECT_EQ(status.errorMsg, StatusMessageBig5(static_cast<StatusCode>(c.code)));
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
    ChangeCertificateFilePassword(status, path, kOld, kNew, "");
    EXPECT_EQ(status.errorCode, 1214111);
    EXPECT_EQ(ReadFileBytes(path), "plain text");
}

TEST_F(PasswordChange, AWriteFailingMidwayLeavesTheOldFile) {
    WriteFile();
    {
        // A 100-byte limit makes writing the new file fail partway.
        FileSizeLimit limit(100);
        ChangeCertificateFilePassword(status, path, kOld, kNew, "");
        EXPECT_EQ(status.errorCode, 1214111);
    }
    EXPECT_EQ(ReadFileBytes(path), original);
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
    WriteCertificateFile(status, path, Bytes(bytes));
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_EQ(FileMode(path), 0600u);
    // New folders get 0700 and the file gets 0600.
    EXPECT_EQ(FileMode(home / "a"), 0700u);
    EXPECT_EQ(FileMode(home / "a/b/c"), 0700u);

    WriteCertificateFile(status, path, Bytes(std::string("replaced")));
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(ReadFileBytes(path), "replaced");
    // Replacing the file leaves no extra entry in its folder.
    EXPECT_EQ(test::FolderEntries(home / "a/b/c"), std::vector<std::string>{"x.pfx"});
}

TEST_F(WriteCertificateFileTest, FailuresLeaveAnExistingFileAsItWas) {
    const std::string path = home / "x.pfx";
    test::WriteFileBytes(path, "old");
    {
        // The 22 bytes cannot be written under a 10-byte limit.
        FileSizeLimit limit(10);
        WriteCertificateFile(status, path, Bytes(bytes));
    }
    EXPECT_EQ(status.errorCode, 1214001);
    EXPECT_EQ(ReadFileBytes(path), "old");

    WriteCertificateFile(status, path, {});  // nothing to write would empty it
    EXPECT_EQ(status.errorCode, 1214001);
    EXPECT_EQ(ReadFileBytes(path), "old");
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
    // Capturing hides the logged errors. GetCapturedStderr must follow to end the capture, even
    // though its text is not checked.
    testing::internal::CaptureStderr();
    WriteCertificateFile(status, home / GetParam().relative, Bytes(bytes));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.errorCode, GetParam().code);
    EXPECT_EQ(status.errorMsg, StatusMessageBig5(static_cast<StatusCode>(GetParam().code)));
    // The regular file used as a parent must survive the failed attempt.
    EXPECT_EQ(ReadFileBytes(home / "plain"), "a regular file");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCertificateFileRefused,
    testing::Values(UnwritablePath{"ParentIsARegularFile", "plain/x.pfx", 1214001},
                    UnwritablePath{"PathNamesAFolder", "folder.pfx", 1214001},
                    UnwritablePath{"PathEndsWithSeparator", "new/", 1214001},
                    UnwritablePath{"MalformedFolderName", "bad\xff/x.pfx", 1214003}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CreateFolderChain, CreatesTheFoldersBeforeEachSeparator) {
    TempHome home;
    // A trailing separator makes the last part a folder too. In c/d the last part counts as a file
    // name and is not created.
    CreateFolderChain(home / "a/b/");
    CreateFolderChain(home / "c/d");
    CreateFolderChain(home / "bad\xff/x");  // reported nowhere
    EXPECT_TRUE(std::filesystem::is_directory(home / "a/b"));
    EXPECT_TRUE(std::filesystem::is_directory(home / "c"));
    EXPECT_FALSE(std::filesystem::exists(home / "c/d"));
}

}  // namespace
}  // namespace velka
