/*
 * Covers the bridge methods that do not touch certificates: computing identify numbers, logging
 * out, closing, deleting data, and ending the application on bad request keys. Each test sends
 * JSON through the fixture and checks the reply along with the session, the recorded view
 * navigations, the UI counters and the log, including how identity-shaped values are masked in the
 * log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "MethodsFixture.h"
#include "TestDeployment.h"
#include "portal/IdentifyNumbers.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using nlohmann::json;

class SessionMethodsTest : public test::MethodsFixture {};

// Recomputes the identify number from the reply's own random verifyNo, using the test business
// number, API version 1.0 and the given hash key and number. This way only the randomness has to
// come from the reply.
std::string ExpectedIdentifyNo(const json& reply, const char* hashKey, const char* hashKeyNo,
                               const std::string& memberNo) {
    RequestStatus status;
    return ComputeIdentifyNo(test::kTestBusinessNo, reply["verifyNo"], "1.0", hashKeyNo,
                             SecretText(hashKey), memberNo, status);
}

TEST_F(SessionMethodsTest, GetIdentifyNoUsesHashKeyTwoAndTellsTheWholeContext) {
    const json reply = Send({{"method", "GetIdentifyNo"}, {"memberNo", "A123456789"}});
    EXPECT_EQ(reply["method"], "GetIdentifyNo");
    EXPECT_EQ(reply["businessNo"], "12345678");
    EXPECT_EQ(reply["apiVersion"], "1.0");
    EXPECT_EQ(reply["hashKeyNo"], "2");
    EXPECT_EQ(reply["raFunc"], "VelkaPFX");
    EXPECT_EQ(reply["errorCode"], "0");
    EXPECT_EQ(reply["errorMsg"], "成功");
    // verifyNo is 32 uppercase hexadecimal characters.
    EXPECT_TRUE(std::regex_match(reply["verifyNo"].get<std::string>(), std::regex("[0-9A-F]{32}")));
    EXPECT_EQ(reply["identifyNo"],
              ExpectedIdentifyNo(reply, test::kTestHashKey2, "2", "A123456789"));
    // Exactly the seven keys checked above, plus verifyNo and identifyNo.
    EXPECT_EQ(reply.size(), 9u);

    // Random numbers are masked too wherever they happen to hold an identity number's shape.
    EXPECT_TRUE(LogHas("GetIdentifyNo 產生 verifyNo : " +
                       RedactForLog(reply["verifyNo"].get<std::string>())));
    EXPECT_TRUE(LogHas("GetIdentifyNo 從接收訊息取得 memberNo : A123***789\n"));  // masked
    EXPECT_TRUE(LogHas("GetIdentifyNo 產生 identifyNo : " +
                       RedactForLog(reply["identifyNo"].get<std::string>())));
    EXPECT_TRUE(LogHas("GetIdentifyNo reply: {\"apiVersion\":\"1.0\""));
    // The hash key itself must never be logged.
    EXPECT_FALSE(LogHas(test::kTestHashKey2));
}

TEST_F(SessionMethodsTest, GenIdentifyNoUsesHashKeyOneAndAFreshVerifyNumberEachTime) {
    const json first = Send({{"method", "GenIdentifyNo"}, {"memberNo", "M001"}});
    const json second = Send({{"method", "GenIdentifyNo"}, {"memberNo", "M001"}});
    EXPECT_EQ(first["hashKeyNo"], "1");
    EXPECT_FALSE(first.contains("raFunc"));
    EXPECT_FALSE(first.contains("businessNo"));
    // Only six keys, against nine for GetIdentifyNo.
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(first["identifyNo"], ExpectedIdentifyNo(first, test::kTestHashKey1, "1", "M001"));
    EXPECT_NE(first["verifyNo"], second["verifyNo"]);
    // A fresh verifyNo for the same memberNo is enough to change identifyNo.
    EXPECT_NE(first["identifyNo"], second["identifyNo"]);
    EXPECT_TRUE(LogHas("GenIdentifyNo 已產生 identifyNo\n"));
}

TEST_F(SessionMethodsTest, LogoutForgetsTheFileAndReloadsThePortalWithoutAnswering) {
    services.session.SetFilePath("/tmp/a.pfx");
    services.session.SetPassword("secret");
    // A null reply means nothing is answered to the page.
    EXPECT_TRUE(Send({{"method", "Logout"}}).is_null());
    EXPECT_FALSE(services.session.HoldsFileAndPassword());
    EXPECT_EQ(services.session.FilePath(), "");
    ASSERT_EQ(view.navigations.size(), 1u);
    // The reloaded portal address carries the business number.
    EXPECT_NE(view.navigations[0].find("12345678"), std::string::npos);
    EXPECT_TRUE(LogHas("INFO - Logout 執行登出流程\n"));

    // Once the file is forgotten, reading the PFX information fails with 1212014.
    const json info = Send({{"method", "GetPfxCertInfo"}});
    EXPECT_EQ(info["errorCode"], "1212014");
    EXPECT_EQ(info["errorMsg"], "解析PFX檔案失敗");
}

TEST_F(SessionMethodsTest, CloseClosesTheWindowWithoutAnswering) {
    EXPECT_TRUE(Send({{"method", "Close"}}).is_null());
    EXPECT_EQ(ui.closeCount, 1);
    EXPECT_TRUE(LogHas("INFO - Close 關閉應用程式\n"));
}

TEST_F(SessionMethodsTest, DelDataRemovesAFileOrAnEmptyFolder) {
    const std::string file = home / "憑證 資料.pfx";
    test::WriteFileBytes(file, "x");
    std::filesystem::create_directory(home / "empty");
    std::filesystem::create_directory(home / "full");
    test::WriteFileBytes(home / "full/keep", "x");

    struct Case {
        std::string path;
        const char* code;
    };
    // Cases run in order and share state. The file is deleted once, so the second attempt fails;
    // an empty folder is removed but one with content is not; an empty path fails.
    for (const Case& c : {Case{file, "0"}, Case{file, "1214002"}, Case{home / "empty", "0"},
                          Case{home / "full", "1214002"}, Case{"", "1214002"}}) {
        const json reply = Send({{"method", "DelData"}, {"userPfxPath", c.path}});
        EXPECT_EQ(reply["errorCode"], c.code) << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(home / "full/keep"));
    EXPECT_TRUE(LogHas("DelData 從接收訊息取得 userPfxPath : " + file + "\n"));
    EXPECT_TRUE(LogHas("INFO - DelData 已完成刪除 PFX 資料\n"));
    EXPECT_TRUE(LogHas("ERROR - DelData 刪除 PFX 資料失敗\n"));
    EXPECT_TRUE(
        LogHas(R"(reply: {"errorCode":"1214002","errorMsg":"刪除資料失敗","method":"DelData"})"));
}

TEST_F(SessionMethodsTest, DelDataLeavesTheStoredFileNameAlone) {
    const std::string file = home / "a.pfx";
    test::WriteFileBytes(file, "x");
    services.session.SetFilePath(file);
    Send({{"method", "DelData"}, {"userPfxPath", file}});
    // Deleting the file named in the session does not clear the session's path.
    EXPECT_EQ(services.session.FilePath(), file);
}

TEST_F(SessionMethodsTest, MissingOrUnconvertibleKeysEndTheApplication) {
    // A missing memberNo, a numeric memberNo, a missing userPfxPath and a path the text conversion
    // rejects must each end the application.
    for (const json& request :
         {json{{"method", "GetIdentifyNo"}}, json{{"method", "GenIdentifyNo"}, {"memberNo", 7}},
          json{{"method", "DelData"}},
          json{{"method", "DelData"}, {"userPfxPath", "/tmp/\xF0\x9F\x98\x80.pfx"}}}) {
        ui.errorBoxes.clear();
        // There must be no reply and exactly one error box, whose text starts with the
        // standard-exception prefix.
        EXPECT_TRUE(Send(request).is_null()) << request.dump();
        ASSERT_EQ(ui.errorBoxes.size(), 1u) << request.dump();
        EXPECT_EQ(ui.errorBoxes[0].rfind("發生標準例外: ", 0), 0u);
    }
}

}  // namespace
}  // namespace velka
