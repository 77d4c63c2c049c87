/*
 * Drives the save-related bridge methods through the fixture's Send, which takes a JSON request
 * and gives back the JSON reply. Each test checks the reply together with the files under the
 * temporary home, the system stores, the session, the recorded dialogs and message boxes, and the
 * log. ImportCertByMode is exercised mode by mode, then ExportCertDlg, SelectFilePath and
 * SelectFolderPath. Parameterized cases feed file names and folders that would leave the target
 * folder, and further cases feed paths holding a NUL; in both groups nothing may be written,
 * imported or asked. A closing test sends many passwords and requires that none reaches the log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "MethodsFixture.h"
#include "support/Digest.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using nlohmann::json;

// Uses OpenSSL's EVP_EncodeBlock, which writes four characters per started three-byte group plus a
// terminating NUL. For 5 bytes the buffer is 4*((5+2)/3)+1 = 9, and the returned length of 8 trims
// the NUL off.
std::string ToBase64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Compares the recorded dialog setups field by field, because the tests compare each setup as a
// whole.
bool SameSetup(const LocationDialogSetup& a, const LocationDialogSetup& b) {
    return a.saveMode == b.saveMode && a.allowCancel == b.allowCancel &&
           a.folderMode == b.folderMode && a.keepSystemMenu == b.keepSystemMenu &&
           a.selectedPath == b.selectedPath;
}

class SavingMethodsTest : public test::MethodsFixture {
  protected:
    SavingMethodsTest() {
        // The source PFX is protected by "new-pw"; its bytes are kept so they can be compared with
        // what gets saved.
        pfx = WritePfx(home / "source.pfx", "new-pw", "新憑證", "3003");
        // An existing folder that tests hand back as the user's dialog answer.
        std::filesystem::create_directory(home / "chosen");
    }

    // Sends the fixture's PFX in Base64. The default folder keeps the [@user] placeholder, so the
    // method must expand it to the temporary home. memberNo M001 names the file M001.pfx unless
    // pcDefaultPfxName is given.
    json Import(const std::string& mode, const std::string& userPath = "[@user]/velkapc-demo/",
                const std::string& password = "new-pw") {
        return Send({{"method", "ImportCertByMode"},
                     {"mima", password},
                     {"userPfx", ToBase64(pfx)},
                     {"mode", mode},
                     {"userPath", userPath},
                     {"memberNo", "M001"}});
    }

    std::string pfx;
    // The location dialog setup that ImportCertByMode is expected to request; selectedPath gets a
    // value only when a folder was already tried.
    const LocationDialogSetup importSetup{true, false, true, false, ""};
};

TEST_F(SavingMethodsTest, ModeOneSavesIntoTheDefaultFolderWithoutAsking) {
    const json reply = Import("1");
    // The placeholder expands to the temporary home, giving the one path that the reply, the file
    // and the session must all agree on.
    const std::string saved = home / "velkapc-demo/M001.pfx";
    EXPECT_EQ(reply, json({{"errorCode", "0"},
                           {"errorMsg", "成功"},
                           {"method", "ImportCertByMode"},
                           {"userPath", saved}}));
    EXPECT_EQ(test::ReadFileBytes(saved), pfx);
    // The saved PFX must be readable and writable by its owner only.
    EXPECT_EQ(test::FileMode(saved), 0600u);
    EXPECT_TRUE(ui.dialogSetups.empty());
    EXPECT_EQ(services.session.FilePath(), saved);
    EXPECT_TRUE(services.session.HoldsFileAndPassword());
    // Mode 1 only writes the file; the personal store stays empty.
    EXPECT_TRUE(Held(SystemStore::My).empty());
    EXPECT_TRUE(LogHas("ImportCertByMode 使用預設路徑儲存 PFX\n"));
    EXPECT_TRUE(LogHas("ImportCertByMode 產生 finalUserPath : " + saved + "\n"));
    EXPECT_TRUE(LogHas("ImportCertByMode 從接收訊息取得 pcDefaultPfxName : M001\n"));
    // The password sent as mima must never appear in the log.
    EXPECT_FALSE(LogHas("new-pw"));
}

TEST_F(SavingMethodsTest, ModeTwoImportsIntoTheStoreOnly) {
    const json reply = Import("2");
    EXPECT_EQ(reply["errorCode"], "0");
    EXPECT_EQ(reply["userPath"], "");
    // The PFX's certificates land one each in My, Ca and Root, and no file is written.
    EXPECT_EQ(Held(SystemStore::My).size(), 1u);
    EXPECT_EQ(Held(SystemStore::Ca).size(), 1u);
    EXPECT_EQ(Held(SystemStore::Root).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc-demo/M001.pfx"));
}

TEST_F(SavingMethodsTest, ModeThreeWhoseImportFailsSavesNothing) {
    const json reply = Import("3", "[@user]/velkapc-demo/", "wrong");
    // The wrong password makes the store import fail, so mode 3 writes no file either.
    EXPECT_EQ(reply["errorCode"], "1212013");
    EXPECT_EQ(reply["userPath"], "");
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc-demo/M001.pfx"));
    EXPECT_TRUE(LogHas("ERROR - ImportCertByMode 將憑證匯入 Windows 憑證存放區時發生錯誤\n"));
    // The password was stored before anything could fail.
    EXPECT_EQ(services.session.OpenPassword(), "wrong");
}

TEST_F(SavingMethodsTest, ModeThreeDoesBoth) {
    const json reply = Import("3");
    EXPECT_EQ(reply["errorCode"], "0");
    EXPECT_EQ(reply["userPath"], home / "velkapc-demo/M001.pfx");
    EXPECT_EQ(Held(SystemStore::My).size(), 1u);
}

TEST_F(SavingMethodsTest, BadModeOrBase64AnswerWithoutSaving) {
    // An empty mode is refused as a parameter error before anything is saved.
    const json mode = Import("");
    EXPECT_EQ(mode["errorCode"], "1211000");
    EXPECT_EQ(mode["errorMsg"], "參數錯誤");
    EXPECT_EQ(mode["userPath"], "");
    EXPECT_TRUE(LogHas("ERROR - ImportCertByMode 匯入模式參數錯誤\n"));

    // This request has no userPath or memberNo, so the Base64 failure must be answered before
    // those keys are read.
    const json b64 =
        Send({{"method", "ImportCertByMode"}, {"mima", "x"}, {"userPfx", "==="}, {"mode", "1"}});
    EXPECT_EQ(b64["errorCode"], "1214010");
    EXPECT_TRUE(LogHas("ERROR - ImportCertByMode 準備匯入憑證時發生錯誤\n"));
}

TEST_F(SavingMethodsTest, UnwritableDefaultFolderAsksTheUserForAnother) {
    // A folder where the file should go makes the write fail, for root as for anyone.
    std::filesystem::create_directories(home / "velkapc-demo/M001.pfx");
    // The dialog answer is a folder; the method appends the file name M001.pfx to it.
    ui.dialogAnswers = {home / "chosen/"};
    const json reply = Import("1");
    EXPECT_EQ(reply["errorCode"], "0");
    EXPECT_EQ(reply["userPath"], home / "chosen/M001.pfx");
    EXPECT_EQ(test::ReadFileBytes(home / "chosen/M001.pfx"), pfx);
    ASSERT_EQ(ui.messageBoxes.size(), 1u);
    EXPECT_EQ(ui.messageBoxes[0], "您沒有在目前位置寫入的權限，請選擇其他資料夾。");
    ASSERT_EQ(ui.dialogSetups.size(), 1u);
    LocationDialogSetup expected = importSetup;
    expected.selectedPath = home / "velkapc-demo/";  // the folder just tried
    EXPECT_TRUE(SameSetup(ui.dialogSetups[0], expected));
    EXPECT_TRUE(LogHas("ERROR - ImportCertByMode 目前資料夾無寫入權限\n"));
}

TEST_F(SavingMethodsTest, MissingDefaultFolderCancelledOrNonexistentChoice) {
    struct Case {
        std::optional<std::string> answer;
        const char* code;
    };
    // With an empty userPath there is no default folder, so the dialog opens at once with no
    // preselected path. Cancelling answers 1213000, and choosing a folder that does not exist
    // answers 1212015.
    for (const Case& c : {Case{std::nullopt, "1213000"}, Case{home / "nowhere/", "1212015"}}) {
        ui.dialogAnswers = {c.answer};
        // Cleared on each round, so the size check counts only this case's dialog.
        ui.dialogSetups.clear();
        const json reply = Import("1", "");
        EXPECT_EQ(reply["errorCode"], c.code);
        EXPECT_EQ(reply["userPath"], "");
        ASSERT_EQ(ui.dialogSetups.size(), 1u);
        EXPECT_TRUE(SameSetup(ui.dialogSetups[0], importSetup));
    }
}

TEST_F(SavingMethodsTest, PcDefaultPfxNameNamesTheFile) {
    // Backslashes in userPath are turned into slashes, and pcDefaultPfxName overrides memberNo as
    // the file name.
    const json reply = Send({{"method", "ImportCertByMode"},
                             {"mima", "new-pw"},
                             {"userPfx", ToBase64(pfx)},
                             {"mode", "1"},
                             {"userPath", "[@user]\\velkapc-demo\\"},
                             {"memberNo", "M001"},
                             {"pcDefaultPfxName", "我的憑證"}});
    EXPECT_EQ(reply["userPath"], home / "velkapc-demo/我的憑證.pfx");
}

TEST_F(SavingMethodsTest, ExportCertDlgWritesIntoTheChosenFolder) {
    const test::IssuedCert user = test::UserCertificate("王小明", "0A1B");
    // The certificate must be in the personal store for certFilter to select it.
    AddToMy(user);
    ui.dialogAnswers = {home / "chosen/"};
    const json reply = Send({{"method", "ExportCertDlg"},
                             {"userPath", "[@user]/default"},
                             {"memberNo", "M001"},
                             {"certFilter", "S_CN=王小明"},
                             {"pfxMima", "export-pw"}});
    EXPECT_EQ(reply, json({{"errorCode", "0"}, {"errorMsg", "成功"}, {"method", "ExportCertDlg"}}));
    // Opening the written file with export-pw gives back the stored certificate.
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(test::ReadFileBytes(home / "chosen/M001.pfx"), "export-pw")
                  .second,
              test::CertToPem(user.cert.get()));
    ASSERT_EQ(ui.dialogSetups.size(), 1u);
    // The export dialog differs from the import one in two flags, and it preselects the expanded
    // userPath even though that folder was never created.
    EXPECT_TRUE(SameSetup(ui.dialogSetups[0], {true, true, true, true, home / "default"}));
    EXPECT_TRUE(LogHas("ExportCertDlg 產生 userPath : " + home / "chosen/M001.pfx\n"));
}

TEST_F(SavingMethodsTest, ExportCertDlgCancelledNeedsNoFurtherKeys) {
    ui.dialogAnswers = {std::nullopt};
    // Only userPath is sent. A cancelled dialog is answered before certFilter, memberNo or pfxMima
    // are read, and without the error box that missing keys raise elsewhere.
    const json reply = Send({{"method", "ExportCertDlg"}, {"userPath", ""}});
    EXPECT_EQ(reply["errorCode"], "1213000");
    EXPECT_EQ(reply["errorMsg"], "使用者取消");
    EXPECT_TRUE(ui.errorBoxes.empty());
}

TEST_F(SavingMethodsTest, SelectPathsReturnTheChoiceWithForwardSlashes) {
    // Dialog answers are used in order: the first goes to SelectFilePath, and the nullopt cancels
    // SelectFolderPath.
    ui.dialogAnswers = {"C:\\Users\\王\\a.pfx", std::nullopt};
    const json file = Send({{"method", "SelectFilePath"}});
    EXPECT_EQ(file["userPath"], "C:/Users/王/a.pfx");
    EXPECT_EQ(file["errorCode"], "0");
    const json folder = Send({{"method", "SelectFolderPath"}});
    EXPECT_EQ(folder["userPath"], "");
    EXPECT_EQ(folder["errorCode"], "1213000");
    ASSERT_EQ(ui.dialogSetups.size(), 2u);
    // The file and folder pickers' setups differ in one flag only.
    EXPECT_TRUE(SameSetup(ui.dialogSetups[0], {false, false, false, true, ""}));
    EXPECT_TRUE(SameSetup(ui.dialogSetups[1], {false, false, true, true, ""}));
}

// Every entry under the home folder but the client's own, whose log and store change anyway.
std::vector<std::string> HomeEntries(const std::string& home) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        const std::string path = entry.path().lexically_relative(home).string();
        // An rfind starting at position 0 tests for a prefix, so every entry under a top-level
        // name that begins with .velkapc is skipped.
        if (path.rfind(".velkapc", 0) != 0) {
            entries.push_back(path);
        }
    }
    // Sorted because the iterator's order is unspecified; two snapshots then compare equal exactly
    // when they hold the same entries.
    std::sort(entries.begin(), entries.end());
    return entries;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Restarting one character after each hit counts overlapping matches, so "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A file name or folder from the page that would put the saved file anywhere but in the
// folder: refused before anything is imported, created or asked.
struct RefusedSave {
    const char* label;
    std::string userPath;
    std::string name;
    // When true, the name is sent as memberNo with no pcDefaultPfxName, to show that memberNo gets
    // the same check.
    bool nameAsMemberNo = false;
};

class SaveRefused : public SavingMethodsTest, public testing::WithParamInterface<RefusedSave> {};

TEST_P(SaveRefused, NothingIsImportedWrittenOrAsked) {
    const RefusedSave& c = GetParam();
    // This is the file the NUL case would reach if the name were cut at the NUL; its bytes are
    // checked at the end.
    test::WriteFileBytes(home / ".profile", "the user's own profile");
    const std::vector<std::string> before = HomeEntries(home.path());
    json request = {{"method", "ImportCertByMode"}, {"mima", "new-pw"},
                    {"userPfx", ToBase64(pfx)},     {"mode", "3"},
                    {"userPath", c.userPath},       {"memberNo", "M001"}};
    // The refused name replaces either pcDefaultPfxName or memberNo. Mode 3 would both import and
    // save, so either side effect would show.
    request[c.nameAsMemberNo ? "memberNo" : "pcDefaultPfxName"] = c.name;
    EXPECT_EQ(Send(request), json({{"errorCode", "1212015"},
                                   {"errorMsg", "儲存檔案路徑有誤或資料夾不存在"},
                                   {"method", "ImportCertByMode"},
                                   {"userPath", ""}}));
    // The same folder and name go to ExportCertDlg, which takes no mode or userPfx. Its filter
    // names the PFX's subject, which would be in the store only if the import had gone through.
    request.erase("mode");
    request.erase("userPfx");
    request["method"] = "ExportCertDlg";
    request["certFilter"] = "S_CN=新憑證";
    request["pfxMima"] = "export-pw";
    EXPECT_EQ(Send(request), json({{"errorCode", "1212015"},
                                   {"errorMsg", "儲存檔案路徑有誤或資料夾不存在"},
                                   {"method", "ExportCertDlg"}}));

    EXPECT_TRUE(Held(SystemStore::My).empty());
    EXPECT_TRUE(ui.dialogSetups.empty());
    EXPECT_TRUE(ui.messageBoxes.empty());
    EXPECT_EQ(test::ReadFileBytes(home / ".profile"), "the user's own profile");
    // Nothing outside the client's own folder may have been created or removed.
    EXPECT_EQ(HomeEntries(home.path()), before);
    // Each method logs its refusal exactly once.
    EXPECT_EQ(Occurrences(Log(), "ERROR - ImportCertByMode 頁面指定的"), 1u);
    EXPECT_EQ(Occurrences(Log(), "ERROR - ExportCertDlg 頁面指定的"), 1u);
}

// The explicit lengths keep the embedded NUL: ".profile\0" has 9 characters and "[@user]/\0x/" has
// 11, where a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Names, SaveRefused,
    testing::Values(RefusedSave{"NulCutsTheName", "[@user]/", std::string(".profile\0", 9)},
                    RefusedSave{"ParentFolder", "[@user]/velkapc-demo/", "../outside"},
                    RefusedSave{"SubFolder", "[@user]/velkapc-demo/", "a/b"},
                    RefusedSave{"Dot", "[@user]/velkapc-demo/", "."},
                    RefusedSave{"DotDot", "[@user]/velkapc-demo/", ".."},
                    RefusedSave{"MemberNoAsName", "[@user]/velkapc-demo/", "../m", true},
                    RefusedSave{"NulInTheFolder", std::string("[@user]/\0x/", 11), "M001"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SavingMethodsTest, AnEmptyNameStillNamesDotPfx) {
    // An empty pcDefaultPfxName still wins over memberNo, so the file is saved as .pfx in the
    // default folder.
    const json reply = Send({{"method", "ImportCertByMode"},
                             {"mima", "new-pw"},
                             {"userPfx", ToBase64(pfx)},
                             {"mode", "1"},
                             {"userPath", "[@user]/velkapc-demo/"},
                             {"memberNo", "M001"},
                             {"pcDefaultPfxName", ""}});
    EXPECT_EQ(reply["errorCode"], "0");
    EXPECT_EQ(test::ReadFileBytes(home / "velkapc-demo/.pfx"), pfx);
}

// A path with a NUL names no file: the system would stop at the NUL and touch another one.
// Every method that takes a path from the page answers its own status and touches nothing.
TEST_F(SavingMethodsTest, PathsWithANulNameNoFile) {
    const test::IssuedCert user = test::UserCertificate("王小明", "0A1B");
    AddToMy(user);
    const std::string source = home / "source.pfx";
    // A NUL followed by x, appended to an existing file's path, so that a cut at the NUL would
    // land on source.pfx.
    const std::string nul("\0x", 2);
    struct Case {
        json request;
        const char* code;
    };
    const Case cases[] = {
        {{{"method", "QueryPfxUserPath"}, {"userPath", source + nul}}, "1212010"},
        {{{"method", "ComparePfxCert"},
          {"certHash", ""},
          {"certSerial", "3003"},
          {"userPfxPath", source + nul},
          {"mima", "new-pw"}},
         "1212010"},
        {{{"method", "ImportIECertWithPfxFile"}, {"userPath", source + nul}, {"pfxMima", "new-pw"}},
         "1212012"},
        {{{"method", "ExportCert"},
          {"certFilter", "S_CN=王小明"},
          {"userPath", source + nul},
          {"pfxMima", "export-pw"}},
         "1214001"},
        {{{"method", "DelData"}, {"userPfxPath", source + nul}}, "1214002"},
    };
    for (const Case& c : cases) {
        const std::string method = c.request["method"];
        SCOPED_TRACE(method);
        EXPECT_EQ(Send(c.request)["errorCode"], c.code);
        // After every request the source file must keep its original bytes.
        EXPECT_EQ(test::ReadFileBytes(source), pfx);
        EXPECT_TRUE(LogHas("ERROR - " + method + " 頁面指定的路徑含有 NUL 字元"));
    }
    // The store still holds only the certificate added above, and no request stored a file path in
    // the session.
    EXPECT_EQ(Held(SystemStore::My).size(), 1u);
    EXPECT_EQ(services.session.FilePath(), "");
}

// A whole session with passwords everywhere: none of them may reach the log.
TEST_F(SavingMethodsTest, NoPasswordOfASessionReachesTheLog) {
    // The steps run in order, so later ones find the saved M001.pfx and, after ChangePfxMima, the
    // changed password.
    Import("3");
    Send({{"method", "SetCertMima"}, {"mima", "new-pw"}});
    Send({{"method", "QueryIECert"}, {"certFilter", "S_CN=新憑證"}, {"mima", "query-pw"}});
    Send({{"method", "ExportCert"},
          {"certFilter", "S_CN=新憑證"},
          {"userPath", "[@user]/e.pfx"},
          {"pfxMima", "export-pw"}});
    Send({{"method", "ComparePfxCert"},
          {"certHash", ""},
          {"certSerial", "3003"},
          {"userPfxPath", home / "velkapc-demo/M001.pfx"},
          {"mima", "new-pw"}});
    Send({{"method", "ChangePfxMima"}, {"oldMima", "new-pw"}, {"newMima", "changed-pw"}});
    Send({{"method", "ImportIECertWithPfxFile"},
          {"pfxMima", "changed-pw"},
          {"userPath", "[@user]/velkapc-demo/M001.pfx"}});
    const std::string log = Log();
    // Confirms the sequence got as far as ChangePfxMima, so the secret search is not run over a
    // log cut short by early failures.
    EXPECT_NE(log.find("ChangePfxMima 已完成變更 PFX 密碼"), std::string::npos) << log;
    for (const char* secret : {"new-pw", "query-pw", "export-pw", "changed-pw"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace velka
