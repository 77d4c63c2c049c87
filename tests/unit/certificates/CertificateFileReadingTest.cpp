#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "CertFactory.h"
#include "ReportStatus.h"
#include "TempHome.h"
#include "certificates/CertificateFileReading.h"
#include "status/RequestStatus.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/FatalError.h"
#include "support/TextEncoding.h"
#include "support/UniqueFd.h"

namespace velka {
namespace {

using test::Report;
using test::TempHome;

constexpr const char* kPassword = "Pa55word";

std::string MakeFile(const test::CertSpec& certSpec, const std::string& password = kPassword) {
    const test::IssuedCert user = test::MakeCertificate(certSpec);
    test::Pkcs12Spec params;
    params.entity = &user;
    params.password = password;
    return test::MakePkcs12(params);
}

// A socket exists and is no folder, yet cannot be opened for reading, for root too.
std::string MakeSocket(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("socket for the test");
    }
    return path;
}

struct Outcomes {
    int32_t base64;
    int32_t info;
    int32_t hash;
    int32_t compare;
};

struct FileCase {
    const char* label;
    std::function<std::string(const TempHome&)> makePath;  // the path to read
    std::string password;
    Outcomes expected;
};

class CertificateFileStatuses : public testing::TestWithParam<FileCase> {
  protected:
    TempHome home;
};

TEST_P(CertificateFileStatuses, EachReadingGivesItsStatus) {
    const FileCase& c = GetParam();
    const std::string path = c.makePath(home);
    RequestStatus status;
    const std::string base64 = Report(status, ReadCertificateFileBase64(path)).value_or("");
    EXPECT_EQ(status.errorCode, c.expected.base64);
    EXPECT_EQ(base64.empty(), c.expected.base64 != 0);

    const Result<CertInfoDto> info = Report(status, ReadCertificateFileInfo(path, c.password));
    EXPECT_EQ(status.errorCode, c.expected.info);
    // A summary only on success, and then with the certificate's serial.
    ASSERT_EQ(info.Succeeded(), c.expected.info == 0);
    if (info) {
        EXPECT_FALSE(info->serial.empty());
    }

    testing::internal::CaptureStderr();  // the library's reasons for a failed parse stay in
    const std::string hash = Report(status, ReadCertificateFileHash(path, c.password)).value_or("");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status.errorCode, c.expected.hash);
    EXPECT_EQ(hash.size(), c.expected.hash == 0 ? 64u : 0u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(Report(status, CompareCertificateFileHash(path, c.password, hash)).Succeeded(),
              c.expected.compare == 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.errorCode, c.expected.compare);
    EXPECT_EQ(status.errorMsg, StatusMessageUtf8(static_cast<StatusCode>(c.expected.compare)));
}

std::string WritePkcs12(const TempHome& home) {
    const std::string path = home / "user.pfx";
    test::WriteFileBytes(path, MakeFile({}));
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateFileStatuses,
    testing::Values(FileCase{"Readable", WritePkcs12, kPassword, {0, 0, 0, 0}},
                    FileCase{"WrongPassword", WritePkcs12, "wrong", {0, 1212013, 1212014, 1214110}},
                    FileCase{"Missing",
                             [](const TempHome& h) { return h / "missing.pfx"; },
                             kPassword,
                             {1212010, 1212010, 1212010, 1214110}},
                    FileCase{"Folder",
                             [](const TempHome& h) { return h.path(); },
                             kPassword,
                             {1212010, 1212010, 1212010, 1214110}},
                    FileCase{"EmptyFile",
                             [](const TempHome& h) {
                                 test::WriteFileBytes(h / "empty.pfx", "");
                                 return h / "empty.pfx";
                             },
                             kPassword,
                             {1212014, 1212012, 1212014, 1214110}},
                    FileCase{"NotPkcs12",
                             [](const TempHome& h) {
                                 test::WriteFileBytes(h / "text.pfx",
                                                      "-----BEGIN CERTIFICATE-----");
                                 return h / "text.pfx";
                             },
                             kPassword,
                             {1212014, 1212012, 1212014, 1214110}},
                    FileCase{"CannotBeOpened",
                             [](const TempHome& h) { return MakeSocket(h / "socket"); },
                             kPassword,
                             {1212011, 1212012, 1212011, 1214110}}),
    [](const auto& info) { return std::string(info.param.label); });

class CertificateFileReading : public testing::Test {
  protected:
    std::string Write(const std::string& bytes) {
        const std::string path = home / "user.pfx";
        test::WriteFileBytes(path, bytes);
        return path;
    }

    TempHome home;
    RequestStatus status;
};

TEST_F(CertificateFileReading, Base64IsTheFileItselfWhateverThePassword) {
    const std::string file = MakeFile({}, "any other password");
    const std::string text = Report(status, ReadCertificateFileBase64(Write(file))).value_or("");
    ASSERT_EQ(status.errorCode, 0);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    const std::optional<std::vector<unsigned char>> decoded = Base64Decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), file);
}

TEST_F(CertificateFileReading, SummaryInThePrintedForms) {
    test::CertSpec params;
    params.subject = {{"C", "TW"}, {"CN", "王小明"}, {"emailAddress", "x@example.com"}};
    params.serialHex = "008A01";
    params.notBeforeRaw = test::RawTime{V_ASN1_UTCTIME, "250102030405Z"};
    params.notAfterRaw = test::RawTime{V_ASN1_GENERALIZEDTIME, "20301231235958.5Z"};
    const Result<CertInfoDto> info =
        Report(status, ReadCertificateFileInfo(Write(MakeFile(params)), kPassword));
    ASSERT_EQ(status.errorCode, 0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->notBefore, "Jan  2 03:04:05 2025 GMT");
    EXPECT_EQ(info->notAfter, "Dec 31 23:59:58.5 2030 GMT");
    EXPECT_EQ(info->serial, "8A01");
    // The one-line form escapes bytes outside ASCII the library's way.
    EXPECT_EQ(info->cn, R"(\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E)");
}

struct CnCase {
    const char* label;
    test::NameEntries subject;
    std::string cn;
};

class CertificateFileCommonName : public testing::TestWithParam<CnCase> {};

TEST_P(CertificateFileCommonName, TakenOnlyWhenASlashFollows) {
    TempHome home;
    test::CertSpec params;
    params.subject = GetParam().subject;
    params.serialHex = "05";
    test::WriteFileBytes(home / "user.pfx", MakeFile(params));
    RequestStatus status;
    const Result<CertInfoDto> info =
        Report(status, ReadCertificateFileInfo(home / "user.pfx", kPassword));
    ASSERT_EQ(status.errorCode, 0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cn, GetParam().cn);
    EXPECT_EQ(info->serial, "05");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateFileCommonName,
    testing::Values(CnCase{"LastComponent", {{"C", "TW"}, {"O", "Org"}, {"CN", "Name"}}, ""},
                    CnCase{
                        "EmailAfter", {{"C", "TW"}, {"CN", "Name"}, {"emailAddress", "x"}}, "Name"},
                    CnCase{"NoCommonName", {{"C", "TW"}, {"O", "Org"}}, ""},
                    CnCase{"FirstOfTwo", {{"CN", "first"}, {"CN", "second"}}, "first"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CertificateFileReading, HashComparisonIsExact) {
    const test::IssuedCert user = test::MakeCertificate({});
    test::Pkcs12Spec params;
    params.entity = &user;
    const std::string path = Write(test::MakePkcs12(params));
    const std::string expected = CertSha256Hex(user.cert.get());

    EXPECT_EQ(Report(status, ReadCertificateFileHash(path, kPassword)).value_or(""), expected);
    EXPECT_TRUE(Report(status, CompareCertificateFileHash(path, kPassword, expected)));
    EXPECT_EQ(status.errorCode, 0);

    std::string lower = expected;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_FALSE(Report(status, CompareCertificateFileHash(path, kPassword, lower)));
    EXPECT_EQ(status.errorCode, 1214110);
    EXPECT_FALSE(Report(status, CompareCertificateFileHash(path, kPassword, expected.substr(1))));
}

TEST_F(CertificateFileReading, AFailedReadMatchesNoEmptyHash) {
    EXPECT_FALSE(Report(status, CompareCertificateFileHash(home / "missing.pfx", kPassword, "")));
    EXPECT_EQ(status.errorCode, 1214110);
}

TEST_F(CertificateFileReading, OlderAlgorithmsAndTheEmptyPassword) {
    const test::IssuedCert user = test::MakeCertificate({});
    test::Pkcs12Spec params;
    params.entity = &user;
    params.keyPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    params.certPbe = NID_pbe_WithSHA1And40BitRC2_CBC;
    params.macDigest = "SHA1";
    params.password = "";
    const std::string path = Write(test::MakePkcs12(params));
    EXPECT_EQ(Report(status, ReadCertificateFileHash(path, "")).value_or(""),
              CertSha256Hex(user.cert.get()));
    EXPECT_TRUE(Report(status, ReadCertificateFileInfo(path, "")));
    EXPECT_EQ(status.errorCode, 0);
}

TEST_F(CertificateFileReading, MalformedPathThrowsBeforeAnythingIsOpened) {
    const std::string bad = home / "bad\xff.pfx";
    EXPECT_THROW(static_cast<void>(ReadCertificateFileBase64(bad)), TextConversionError);
    EXPECT_THROW(static_cast<void>(ReadCertificateFileInfo(bad, kPassword)), TextConversionError);
    EXPECT_THROW(static_cast<void>(ReadCertificateFileHash(bad, kPassword)), TextConversionError);
}

}  // namespace
}  // namespace velka
