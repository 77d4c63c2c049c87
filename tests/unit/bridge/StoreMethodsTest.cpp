/*
 * Tests the bridge methods that read from or write to the system certificate stores: handing out a
 * stored certificate as a PFX, describing it, comparing it by serial or SHA-256 fingerprint,
 * importing a PFX file and exporting to a path. Each test starts with one certificate and its
 * exportable key in the personal store, added by the fixture. The tests check replies, store
 * contents, written files and log lines, including that PFX data and passwords stay out of the
 * log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "MethodsFixture.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using nlohmann::json;

// Invalid Base64 yields an empty string instead of an error.
std::string Base64ToBytes(const std::string& b64) {
    const auto bytes = Base64Decode(b64).value_or(std::vector<unsigned char>{});
    return std::string(bytes.begin(), bytes.end());
}

// The user's store holds one valid certificate with an exportable key.
class StoreMethodsTest : public test::MethodsFixture {
  protected:
    // The constructor body runs after the members below are initialised in declaration order, so
    // user already holds its certificate and key.
    StoreMethodsTest() { AddToMy(user); }

    test::IssuedCert user = test::UserCertificate("王小明", "0A1B");
    // Declared after user, so user.cert exists when the fingerprint and the PEM are computed.
    std::string userHash = CertSha256Hex(user.cert.get());
    std::string userPem = test::CertToPem(user.cert.get());
};

TEST_F(StoreMethodsTest, QueryIECertHandsOutTheCertificateWithItsKeyUnderThePagePassword) {
    // An empty mima is accepted too, and the same password must open the returned PFX.
    for (const std::string password : {"Pa55-IE", ""}) {
        const json reply =
            Send({{"method", "QueryIECert"}, {"certFilter", "S_CN=王小明"}, {"mima", password}});
        ASSERT_EQ(reply["errorCode"], "0") << reply.dump();
        const auto [keyPem, certPem] =
            test::Pkcs12KeyAndCertPem(Base64ToBytes(reply["b64pfx"]), password);
        EXPECT_EQ(certPem, userPem);
        EXPECT_EQ(keyPem, test::KeyToPem(user.key.get()));
    }
    const std::string log = Log();
    EXPECT_NE(log.find("QueryIECert 從接收訊息取得 certFilter : S_CN=王小明\n"), std::string::npos);
    // The reply itself is not logged, so neither the Base64 PFX nor the password reaches the log.
    EXPECT_NE(log.find("QueryIECert reply content omitted\n"), std::string::npos);
    EXPECT_NE(log.find("QueryIECert 回傳 errorCode : 0\n"), std::string::npos);
    EXPECT_NE(log.find("INFO - QueryIECert 已完成查詢 Windows 憑證存放區並取得 PFX\n"),
              std::string::npos);
    EXPECT_EQ(log.find("b64pfx"), std::string::npos);
    EXPECT_EQ(log.find("Pa55-IE"), std::string::npos);
}

TEST_F(StoreMethodsTest, GetIECertInfoDescribesTheChosenCertificateOrAnswersAnEmptyObject) {
    const json found = Send({{"method", "GetIECertInfo"}, {"certFilter", "S_CN=王小明"}});
    EXPECT_EQ(found["errorCode"], "0");
    ASSERT_TRUE(found["certInfo"].is_object());
    EXPECT_EQ(found["certInfo"]["cn"], "王小明");
    EXPECT_EQ(found["certInfo"]["serial"], "0A1B");
    EXPECT_TRUE(LogHas("GetIECertInfo certInfoDto : {"));

    const json missing = Send({{"method", "GetIECertInfo"}, {"certFilter", "S_CN=nobody"}});
    // When nothing matches, certInfo is still answered, as an empty object, with 1214104.
    EXPECT_EQ(missing["certInfo"], json::object());
    EXPECT_EQ(missing["errorCode"], "1214104");
    EXPECT_TRUE(LogHas("INFO - GetIECertInfo 查詢 Windows 憑證存放區失敗\n"));
}

struct CompareCase {
    const char* name;
    std::string certHash;  // "<hash>" and "<lower>" stand for the certificate's fingerprint
    std::string certSerial;
    std::string filter;
    const char* result;
    const char* code;
};

class CompareIECertTest : public StoreMethodsTest,
                          public testing::WithParamInterface<CompareCase> {};

TEST_P(CompareIECertTest, ComparesBySerialOrFingerprint) {
    const CompareCase& c = GetParam();
    std::string hash = c.certHash;
    // The placeholders become either the real fingerprint or an all-'a' string of the same length,
    // which is a wrong fingerprint of the right size.
    if (hash == "<hash>")
        hash = userHash;
    if (hash == "<lower>")
        hash = std::string(userHash.size(), 'a');
    const json reply = Send({{"method", "CompareIECert"},
                             {"certHash", hash},
                             {"certSerial", c.certSerial},
                             {"certFilter", c.filter},
                             {"mima", "pw"}});
    EXPECT_EQ(reply["result"], c.result);
    EXPECT_EQ(reply["errorCode"], c.code);
    // Every case answers a certInfo object and no userPath.
    EXPECT_TRUE(reply["certInfo"].is_object());
    EXPECT_FALSE(reply.contains("userPath"));
}

// Serials compare case-sensitively, and a matching fingerprint wins over a wrong serial. An empty
// filter selects no certificate, so even the right fingerprint answers 1214104.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareIECertTest,
    testing::Values(
        CompareCase{"serial_match", "", "0A1B", "S_CN=王小明", "true", "0"},
        CompareCase{"serial_other_case", "", "0a1b", "S_CN=王小明", "false", "1214109"},
        CompareCase{"hash_match_ignores_serial", "<hash>", "FFFF", "S_CN=王小明", "true", "0"},
        CompareCase{"hash_mismatch", "<lower>", "0A1B", "S_CN=王小明", "false", "1214109"},
        CompareCase{"empty_filter_selects_nothing", "<hash>", "0A1B", "", "false", "1214104"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreMethodsTest, ImportIECertWithPfxFileImportsFromTheExpandedPath) {
    std::filesystem::create_directory(home / "certs");
    // A second PFX with its own certificate and password, reached through the placeholder and
    // backslashes.
    WritePfx(home / "certs/new.pfx", "file-pw", "李大華", "2002");

    const json wrong = Send({{"method", "ImportIECertWithPfxFile"},
                             {"pfxMima", "bad"},
                             {"userPath", "[@user]\\certs\\new.pfx"}});
    EXPECT_EQ(wrong["result"], "false");
    EXPECT_EQ(wrong["errorCode"], "1212013");
    EXPECT_TRUE(
        LogHas("ERROR - ImportIECertWithPfxFile 將指定路徑 PFX 匯入 Windows 憑證存放區失敗\n"));

    const json right = Send({{"method", "ImportIECertWithPfxFile"},
                             {"pfxMima", "file-pw"},
                             {"userPath", "[@user]\\certs\\new.pfx"}});
    EXPECT_EQ(right["result"], "true");
    EXPECT_EQ(right["errorCode"], "0");
    // Two personal certificates now, the fixture's and the imported one, plus one each in Ca and
    // Root.
    EXPECT_EQ(Held(SystemStore::My).size(), 2u);
    EXPECT_EQ(Held(SystemStore::Ca).size(), 1u);
    EXPECT_EQ(Held(SystemStore::Root).size(), 1u);
    // The logged path is the expanded one, with forward slashes.
    EXPECT_TRUE(LogHas("ImportIECertWithPfxFile 從接收訊息取得 userPath : " + home.path() +
                       "/certs/new.pfx\n"));
    EXPECT_FALSE(LogHas("file-pw"));
}

TEST_F(StoreMethodsTest, ExportCertWritesExactlyAtTheExpandedPath) {
    const json reply = Send({{"method", "ExportCert"},
                             {"certFilter", "S_CN=王小明"},
                             {"userPath", "[@user]/out/mine"},
                             {"pfxMima", "export-pw"}});
    EXPECT_EQ(reply["errorCode"], "0");
    // The file is written at exactly the given path, with no .pfx extension added.
    const std::string written = test::ReadFileBytes(home / "out/mine");
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(written, "export-pw").second, userPem);
    // Owner read and write only.
    EXPECT_EQ(test::FileMode(home / "out/mine"), 0600u);

    const json none = Send({{"method", "ExportCert"},
                            {"certFilter", "S_CN=nobody"},
                            {"userPath", "[@user]/out/none.pfx"},
                            {"pfxMima", "x"}});
    EXPECT_EQ(none["errorCode"], "1214104");
    // A filter that matches nothing writes no file.
    EXPECT_FALSE(std::filesystem::exists(home / "out/none.pfx"));
    EXPECT_TRUE(LogHas("ERROR - ExportCert 匯出 PFX 失敗\n"));
}

TEST_F(StoreMethodsTest, ACertificateWithoutItsKeyIsDescribedButNotExported) {
    const test::IssuedCert keyless = test::UserCertificate("無私鑰", "0C0D");
    // Added without its private key.
    AddToMy(keyless, test::KeyHandling::None);
    const json info = Send({{"method", "GetIECertInfo"}, {"certFilter", "S_CN=無私鑰"}});
    EXPECT_EQ(info["errorCode"], "0");
    const json query =
        Send({{"method", "QueryIECert"}, {"certFilter", "S_CN=無私鑰"}, {"mima", "x"}});
    // Describing the certificate works without its key, but handing out a PFX fails with 1214108
    // and an empty b64pfx.
    EXPECT_EQ(query["errorCode"], "1214108");
    EXPECT_EQ(query["b64pfx"], "");
}

}  // namespace
}  // namespace velka
