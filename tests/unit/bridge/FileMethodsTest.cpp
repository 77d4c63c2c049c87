/*
 * Tests the bridge's PFX-file methods through MethodsFixture::Send, which takes a JSON request and
 * returns the JSON reply, or null when none is posted. Before each test the fixture writes a
 * password-protected PKCS#12 file into the temporary home. A successful ComparePfxCert stores that
 * path and password in services.session, and later GetPfxCertInfo, QueryPfxCert and ChangePfxMima
 * requests with no path of their own reuse them. The tests check replies, session state, file
 * bytes and the log, including that passwords and PFX contents never appear in the log and that
 * failed requests leave the stored file and password as they were.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <filesystem>

#include "MethodsFixture.h"
#include "support/ByteText.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using nlohmann::json;

// Returns the certificate's SHA-256 in the uppercase hex form a matching certHash uses. It takes
// the certificate PEM out of the PFX with the password, parses it back into an X509 and digests
// it. Each of the 32 bytes becomes two hex digits, so the result is 64 characters.
std::string Sha256Of(const std::string& pfx, const std::string& password) {
    const std::string certPem = test::Pkcs12KeyAndCertPem(pfx, password).second;
    BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    unsigned char digest[32];
    unsigned int len = 0;
    X509_digest(cert.get(), EVP_sha256(), digest, &len);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high nibble comes first: byte 0x3C gives '3' and then 'C'.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A certificate file in the user's home; serial 0A1B, password "file-pw".
class FileMethodsTest : public test::MethodsFixture {
  protected:
    // Member initialisers run before the constructor body, so path is already set here. pfx keeps
    // the bytes written, which later tests compare the file against.
    FileMethodsTest() { pfx = WritePfx(path, "file-pw", "王小明", "0A1B"); }

    // The path is always the fixture's file; only the hash, serial and password vary between
    // calls.
    json Compare(const std::string& hash, const std::string& serial, const std::string& password) {
        return Send({{"method", "ComparePfxCert"},
                     {"certHash", hash},
                     {"certSerial", serial},
                     {"userPfxPath", path},
                     {"mima", password}});
    }

    std::string path = home / "王小明.pfx";
    std::string pfx;
};

// With nothing stored, the whole reply is fixed: an empty certInfo and an empty userPath.
TEST_F(FileMethodsTest, GetPfxCertInfoNeedsAStoredFileAndPassword) {
    const json reply = Send({{"method", "GetPfxCertInfo"}});
    EXPECT_EQ(reply, json::parse(R"({"certInfo":{},"errorCode":"1212014",
        "errorMsg":"解析PFX檔案失敗","method":"GetPfxCertInfo","userPath":""})"));
    services.session.SetFilePath(path);  // a path alone is not enough
    EXPECT_EQ(Send({{"method", "GetPfxCertInfo"}})["errorCode"], "1212014");
}

// The serial "ignored" does not match, but the compare still succeeds, so a supplied hash is
// matched on its own.
TEST_F(FileMethodsTest, AMatchingCompareRemembersTheFileForLaterRequests) {
    const json compared = Compare(Sha256Of(pfx, "file-pw"), "ignored", "file-pw");
    EXPECT_EQ(compared["result"], "true");
    EXPECT_EQ(compared["errorCode"], "0");
    EXPECT_EQ(compared["userPath"], path);
    EXPECT_EQ(compared["certInfo"]["serial"], "0A1B");

    // The request carries no path or password, so success means the compare stored both.
    const json info = Send({{"method", "GetPfxCertInfo"}});
    EXPECT_EQ(info["errorCode"], "0");
    EXPECT_EQ(info["certInfo"], compared["certInfo"]);
    EXPECT_EQ(info["userPath"], path);

    const std::string log = Log();
    EXPECT_NE(log.find("ComparePfxCert 指定路徑 PFX 憑證比對結果: 一致\n"), std::string::npos);
    EXPECT_NE(log.find("ComparePfxCert 回傳 userPath : " + path + "\n"), std::string::npos);
    EXPECT_NE(log.find("GetPfxCertInfo 已完成查詢指定路徑 PFX 並取得憑證資訊\n"),
              std::string::npos);
    // The password must not appear anywhere in the log, even inside other lines.
    EXPECT_EQ(log.find("file-pw"), std::string::npos);
}

// One ComparePfxCert that must fail. useHash sends 64 'A's, which match no certificate; otherwise
// the hash is empty and the serial decides. code is the expected errorCode, and name becomes the
// test's suffix.
struct FailedCompareCase {
    const char* name;
    bool useHash;
    std::string serial;
    std::string password;
    const char* code;
};

class FailedCompareTest : public FileMethodsTest,
                          public testing::WithParamInterface<FailedCompareCase> {};

TEST_P(FailedCompareTest, StoresNothing) {
    const auto& c = GetParam();
    const std::string hash = c.useHash ? std::string(64, 'A') : std::string();
    const json reply = Compare(hash, c.serial, c.password);
    EXPECT_EQ(reply["result"], "false");
    EXPECT_EQ(reply["errorCode"], c.code);
    // A failed compare must store neither the path nor the password.
    EXPECT_EQ(services.session.FilePath(), "");
    EXPECT_FALSE(services.session.HoldsFileAndPassword());
}

// serial_other_case shows the serial is compared case-sensitively: "0a1b" does not match 0A1B. A
// wrong password gives a different code from a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCompareTest,
    testing::Values(FailedCompareCase{"serial_other_case", false, "0a1b", "file-pw", "1214110"},
                    FailedCompareCase{"serial_differs", false, "0A1C", "file-pw", "1214110"},
                    FailedCompareCase{"hash_differs", true, "0A1B", "file-pw", "1214110"},
                    FailedCompareCase{"wrong_password", false, "0A1B", "bad", "1212013"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FileMethodsTest, ChangePfxMimaMakesTheNewPasswordTheStoredOne) {
    // An empty hash with the right serial is enough to store the file and password.
    ASSERT_EQ(Compare("", "0A1B", "file-pw")["result"], "true");
    const json changed = Send({{"method", "ChangePfxMima"},
                               {"oldMima", "file-pw"},
                               {"newMima", "new-pw"},
                               {"sn", "0A1B"}});
    EXPECT_EQ(changed["errorCode"], "0");
    EXPECT_EQ(changed["userPfxPath"], path);
    // This succeeds with no password given, so the session now holds new-pw in place of file-pw.
    EXPECT_EQ(Send({{"method", "GetPfxCertInfo"}})["errorCode"], "0");
    // The rewritten file opens with the new password and holds the same certificate as the
    // original did under the old one.
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(test::ReadFileBytes(path), "new-pw").second,
              test::Pkcs12KeyAndCertPem(pfx, "file-pw").second);
    EXPECT_TRUE(LogHas("ChangePfxMima 從接收訊息取得 sn : 0A1B\n"));
    EXPECT_FALSE(LogHas("new-pw"));
}

TEST_F(FileMethodsTest, ChangePfxMimaFailuresKeepFileAndPassword) {
    ASSERT_EQ(Compare("", "0A1B", "file-pw")["result"], "true");
    // No sn is sent, so the logged sn is empty.
    const json wrong = Send({{"method", "ChangePfxMima"}, {"oldMima", "bad"}, {"newMima", "n"}});
    EXPECT_EQ(wrong["errorCode"], "1212013");
    EXPECT_TRUE(LogHas("ChangePfxMima 從接收訊息取得 sn : \n"));
    EXPECT_TRUE(LogHas("ERROR - ChangePfxMima 變更 PFX 密碼失敗\n"));
    const json serial = Send(
        {{"method", "ChangePfxMima"}, {"oldMima", "file-pw"}, {"newMima", "n"}, {"sn", "9999"}});
    EXPECT_EQ(serial["errorCode"], "1214105");
    // Neither failure touched the file's bytes.
    EXPECT_EQ(test::ReadFileBytes(path), pfx);
    EXPECT_EQ(Send({{"method", "GetPfxCertInfo"}})["errorCode"], "0");  // old password still stored
}

TEST_F(FileMethodsTest, QueryPfxUserPathExpandsAndRemembersThePath) {
    // The "[@user]" prefix expands to the home directory and the backslash becomes a path
    // separator, which yields the fixture's path.
    const json reply = Send({{"method", "QueryPfxUserPath"}, {"userPath", "[@user]\\王小明.pfx"}});
    EXPECT_EQ(reply["errorCode"], "0");
    EXPECT_EQ(reply["userPath"], path);
    // value_or turns a failed decode into an empty vector, so the test fails by comparison instead
    // of throwing.
    const auto bytes = Base64Decode(reply["b64pfx"]).value_or(std::vector<unsigned char>{});
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pfx);
    EXPECT_EQ(services.session.FilePath(), path);

    // With no path given, QueryPfxCert reads the path just stored and returns the same bytes.
    const json again = Send({{"method", "QueryPfxCert"}});
    EXPECT_EQ(again["b64pfx"], reply["b64pfx"]);
    EXPECT_EQ(again["userPath"], path);
    // Not even the first 40 characters of the base64 file may reach the log.
    EXPECT_FALSE(LogHas(reply["b64pfx"].get<std::string>().substr(0, 40)));

    // A missing file fails but keeps the previously stored path.
    const json missing = Send({{"method", "QueryPfxUserPath"}, {"userPath", "[@user]/none.pfx"}});
    EXPECT_EQ(missing["errorCode"], "1212010");
    EXPECT_EQ(services.session.FilePath(), path);
    EXPECT_TRUE(LogHas("INFO - QueryPfxUserPath 指定路徑取得 PFX 失敗\n"));
}

TEST_F(FileMethodsTest, QueryPfxCertWithNothingStoredAnswersTheReadFailure) {
    const json reply = Send({{"method", "QueryPfxCert"}});
    EXPECT_NE(reply["errorCode"], "0");
    EXPECT_EQ(reply["b64pfx"], "");
    EXPECT_EQ(reply["userPath"], "");
}

// SetCertMima stores only the password. Together with a path set directly, it lets GetPfxCertInfo
// succeed.
TEST_F(FileMethodsTest, SetCertMimaAlwaysSucceedsAndKeepsThePath) {
    services.session.SetFilePath(path);
    EXPECT_EQ(Send({{"method", "SetCertMima"}, {"mima", "file-pw"}}),
              json::parse(R"({"errorCode":"0","errorMsg":"成功","method":"SetCertMima"})"));
    EXPECT_EQ(services.session.FilePath(), path);
    EXPECT_EQ(Send({{"method", "GetPfxCertInfo"}})["errorCode"], "0");
    EXPECT_TRUE(LogHas("INFO - SetCertMima 已設定憑證密碼\n"));
}

// Each request is malformed: sn is a number rather than a string, ComparePfxCert lacks userPfxPath
// and mima, and SetCertMima lacks mima. Each must post no reply and raise exactly one error box,
// so the boxes are cleared before every request.
TEST_F(FileMethodsTest, BadKeysEndTheApplication) {
    for (const json& request :
         {json{{"method", "ChangePfxMima"}, {"oldMima", "a"}, {"newMima", "b"}, {"sn", 5}},
          json{{"method", "ComparePfxCert"}, {"certHash", ""}, {"certSerial", ""}},
          json{{"method", "SetCertMima"}}}) {
        ui.errorBoxes.clear();
        EXPECT_TRUE(Send(request).is_null());
        ASSERT_EQ(ui.errorBoxes.size(), 1u) << request.dump();
    }
}

}  // namespace
}  // namespace velka
