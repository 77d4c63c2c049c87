/*
 * Tests WebMessageBridge: it checks the origin of each message from the portal page, parses it as
 * JSON, finds the method in a table and posts a JSON reply to the browser view. Handlers get a
 * BridgeRequest that reads request members, logs steps and holds a RequestStatus. Each Reply
 * decides what goes to the page and what goes to the log. Handler exceptions and malformed
 * requests end in an error box that is also logged, while an unknown method is only logged. A fake
 * view records posted replies, and a scripted interface records error boxes and debug output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "Fakes.h"
#include "MethodsFixture.h"
#include "TempHome.h"
#include "bridge/BridgeLog.h"
#include "bridge/BridgeRequest.h"
#include "bridge/MethodTable.h"
#include "bridge/Reply.h"
#include "bridge/RequestSecrets.h"
#include "bridge/SessionMethods.h"
#include "bridge/WebMessageBridge.h"
#include "support/FatalError.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "update/LocalVersion.h"

namespace velka {
namespace {

// The origin the bridge accepts; tests send from it unless they pass another.
constexpr const char* kPortal = "https://127.0.0.1:8443";

// Needs the window, as its table row marks with true.
Reply UsesTheWindow(BridgeRequest&) {
    return Reply::Of({{"dialog", "shown"}});
}

// Handlers that exercise the frame without depending on any real method.
const std::vector<MethodEntry>& FrameTestTable() {
    // Built once, on the first call; every bridge in this file serves only this table.
    static const std::vector<MethodEntry> table{
        {"Unordered",
         [](BridgeRequest&) {
             // Members are added zeta first, so a sorted reply shows the sorting happens on
             // output.
             nlohmann::json members;
             members["zeta"] = "last";
             members["alpha"] = "first";
             return Reply::WithStatus(std::move(members));
         }},
        {"Secret",
         [](BridgeRequest& r) {
             // Reading mima makes the request hold a password. The reply lists the values that may
             // be logged, in the order they are logged.
             r.Key("mima");
             r.status.SetStatus(StatusCode::UserCancelled);
             return Reply::WithStatus({{"b64pfx", "QUJD"}, {"userPath", "C:\\a\\b.pfx"}})
                 .LogOnly({"userPath", "errorCode", "errorMsg"});
         }},
        {"NeedsKey",
         [](BridgeRequest& r) {
             // Throws when certFilter is missing or is not a string.
             r.Key("certFilter");
             return Reply::None();
         }},
        {"Throws", [](BridgeRequest&) -> Reply { throw FatalError("無法繼續"); }},
        {"ThrowsInt", [](BridgeRequest&) -> Reply { throw 42; }},
        // A path built from a home folder that is not UTF-8.
        {"BadPath",
         [](BridgeRequest& r) {
             // The 0xFF byte cannot occur in UTF-8, so turning the path into wide text fails.
             r.Field(kGenerated, "userPath", "/home/\xFF/a.pfx");
             return Reply::None();
         }},
        {"BadUtf8",
         [](BridgeRequest&) {
             // 0xC3 alone opens a two-byte sequence that never ends, so the reply cannot be
             // written out as JSON.
             const nlohmann::json cutSequence = {{"value", "\xC3"}};
             return Reply::Of(cutSequence);
         }},
        {"GetVersion", HandleGetVersion},
        {"Window", UsesTheWindow, true},
    };
    return table;
}

class BridgeFrameTest : public testing::Test {
  protected:
    // Logger is static, so each test points it at its own home. The version text is process state
    // too, and the destructor puts it back to empty.
    BridgeFrameTest() {
        Logger::Init(home / ".velkapc/velkapc.log");
        SetLocalVersionText("1.0.2.20251105");
    }
    ~BridgeFrameTest() override { SetLocalVersionText(""); }

    // Sends a string message as the page would, from the portal origin unless another is given.
    void Send(const std::string& text, const std::string& origin = kPortal) {
        bridge.HandleWebMessage(view, test::PageString(text, origin));
    }
    std::string Log() const { return test::ReadFileBytes(home / ".velkapc/velkapc.log"); }
    // Expects exactly one reply and gives empty text when there is none, so the comparison fails
    // instead of reading an element that is not there.
    std::string OnlyReply() const {
        EXPECT_EQ(view.posted.size(), 1u);
        return view.posted.empty() ? "" : view.posted.front();
    }

    // Declaration order is construction order: the stores need home, services hold ui, settings
    // and the stores, and the bridge holds services.
    test::TempHome home;
    test::FakeBrowserView view;
    test::ScriptedUserInterface ui;
    DeploymentSettings settings = test::TestSettings();
    UserCertificateStores stores{home / ".velkapc/certstore"};
    BridgeServices services{ui, settings, StoreContext{stores}};
    WebMessageBridge bridge{services, kPortal, FrameTestTable()};
};

TEST_F(BridgeFrameTest, GetVersionRepliesWithVersionOnly) {
    Send(R"({"method":"GetVersion"})");
    // GetVersion's reply carries only method and version, with no errorCode or errorMsg; both the
    // request and the full reply are logged.
    EXPECT_EQ(OnlyReply(), R"({"method":"GetVersion","version":"1.0.2.20251105"})");
    EXPECT_NE(Log().find("INFO - 收到請求，處理 method: GetVersion\n"), std::string::npos);
    EXPECT_NE(Log().find(
                  R"(INFO - GetVersion reply: {"method":"GetVersion","version":"1.0.2.20251105"})"),
              std::string::npos);
}

TEST_F(BridgeFrameTest, ReplyKeysAreSortedAndErrorCodeIsAString) {
    Send(R"({"method":"Unordered"})");
    // Keys come out sorted, the status fields are added, and the code is sent as text.
    EXPECT_EQ(
        OnlyReply(),
        R"({"alpha":"first","errorCode":"0","errorMsg":"成功","method":"Unordered","zeta":"last"})");
}

TEST_F(BridgeFrameTest, OmittedReplyLogsOnlyTheListedValues) {
    Send(R"({"method":"Secret","mima":"Pa55-word"})");
    // The page gets the full reply including b64pfx. The log shows only a note that the content
    // was left out, plus each listed value on its own line.
    EXPECT_EQ(
        OnlyReply(),
        R"({"b64pfx":"QUJD","errorCode":"1213000","errorMsg":"使用者取消","method":"Secret","userPath":"C:\\a\\b.pfx"})");
    const std::string log = Log();
    EXPECT_NE(log.find("INFO - Secret reply content omitted\n"), std::string::npos);
    const size_t path = log.find("INFO - Secret 回傳 userPath : C:\\a\\b.pfx\n");
    const size_t code = log.find("INFO - Secret 回傳 errorCode : 1213000\n");
    const size_t msg = log.find("INFO - Secret 回傳 errorMsg : 使用者取消\n");
    // The listed order userPath, errorCode, errorMsg holds in the log, and neither the PFX content
    // nor the request's password is written.
    EXPECT_TRUE(path != std::string::npos && path < code && code < msg) << log;
    EXPECT_EQ(log.find("QUJD"), std::string::npos);
    EXPECT_EQ(log.find("Pa55-word"), std::string::npos);
}

TEST_F(BridgeFrameTest, MethodNamesAreCaseSensitive) {
    // An unknown name gets no reply and no error box, only an error line and one debug message.
    // The request's password and ID number appear in neither.
    Send(R"({"method":"getversion","mima":"Pa55-word","idNo":"A123456789"})");
    EXPECT_TRUE(view.posted.empty());
    EXPECT_NE(Log().find("ERROR - getversion 未支援的 method\n"), std::string::npos);
    // The diagnostic names the method and nothing else of the request.
    ASSERT_EQ(ui.debugOutput.size(), 1u);
    EXPECT_EQ(ui.debugOutput[0], "Unexpected message from main page:getversion");
    EXPECT_TRUE(ui.errorBoxes.empty());
}

// Inside the browser's delivery only a well-formed request of a method that needs no window is
// served. Everything else is left as it came, with no trace, and served as usual on its own turn.
TEST_F(BridgeFrameTest, TheDeliveryServesOnlyRequestsThatNeedNoWindow) {
    struct Case {
        const char* text;
        bool servedInDelivery;
        size_t repliesOnItsOwnTurn;
        size_t errorBoxesOnItsOwnTurn;
    };
    // Only GetVersion is served at once, and every other message comes back false and untouched.
    // On its own turn, Window replies, the unknown method only logs, and the three malformed
    // requests each end in an error box.
    const Case cases[] = {
        {R"({"method":"GetVersion"})", true, 0, 0},
        {R"({"method":"Window","mima":"Pa55-word"})", false, 1, 0},
        {R"({"method":"Elsewhere"})", false, 0, 0},
        {R"({"method":7})", false, 0, 1},
        {R"(["GetVersion"])", false, 0, 1},
        {R"({"method":"GetVersion")", false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        view.posted.clear();
        ui.errorBoxes.clear();
        const std::string logBefore = Log();
        const WebMessage message = test::PageString(c.text, kPortal);
        const bool served = bridge.HandleWebMessage(view, message, MessageTurn::InDelivery);
        EXPECT_EQ(served, c.servedInDelivery);
        if (served) {
            EXPECT_EQ(view.posted.size(), 1u);
            continue;
        }
        EXPECT_TRUE(view.posted.empty());
        EXPECT_TRUE(ui.errorBoxes.empty());
        EXPECT_EQ(Log(), logBefore);

        // On its own turn every message counts as handled and adds to the log.
        EXPECT_TRUE(bridge.HandleWebMessage(view, message, MessageTurn::OwnTurn));
        EXPECT_EQ(view.posted.size(), c.repliesOnItsOwnTurn);
        EXPECT_EQ(ui.errorBoxes.size(), c.errorBoxesOnItsOwnTurn);
        EXPECT_NE(Log().size(), logBefore.size());
    }
    EXPECT_EQ(Log().find("Pa55-word"), std::string::npos);
}

TEST_F(BridgeFrameTest, NonStringMessageIsDroppedWithoutTrace) {
    // The first field marks a message that is not a string. Such a message writes no line, so the
    // log file is never even created.
    bridge.HandleWebMessage(view, WebMessage{false, "", kPortal});
    EXPECT_TRUE(view.posted.empty());
    EXPECT_FALSE(std::filesystem::exists(home / ".velkapc/velkapc.log"));
}

TEST_F(BridgeFrameTest, ForeignOriginIsDroppedWithOneErrorLine) {
    // Both origins differ from the portal's, the second only by port.
    Send(R"({"method":"GetVersion"})", "https://evil.example");
    Send(R"({"method":"GetVersion"})", "https://127.0.0.1:9443");  // other port
    EXPECT_TRUE(view.posted.empty());
    const std::string log = Log();
    EXPECT_NE(log.find("ERROR - 拒絕處理非入口網站來源的訊息，來源: https://evil.example\n"),
              std::string::npos);
    EXPECT_NE(log.find("來源: https://127.0.0.1:9443\n"), std::string::npos);
    // The origin check comes first, so the request line logged for GetVersion above is never
    // written.
    EXPECT_EQ(log.find("收到請求"), std::string::npos);
}

TEST_F(BridgeFrameTest, OriginsAreComparedInCanonicalForm) {
    // The same origin as the page reports it, and as a deployer may write it.
    WebMessageBridge written{services, "HTTPS://127.0.0.1:8443", FrameTestTable()};
    written.HandleWebMessage(view, test::PageString(R"({"method":"GetVersion"})", kPortal));
    EXPECT_EQ(view.posted.size(), 1u);

    // A written 443 equals the default port that an https origin leaves out, so both forms match.
    WebMessageBridge defaultPort{services, "https://Portal.Example:443", FrameTestTable()};
    defaultPort.HandleWebMessage(
        view, test::PageString(R"({"method":"GetVersion"})", "https://portal.example"));
    EXPECT_EQ(view.posted.size(), 2u);
    // Another scheme, another port, a longer host, the opaque origin null and an empty origin all
    // post nothing.
    for (const char* other : {"http://portal.example", "https://portal.example:8443",
                              "https://portal.example.evil", "null", ""}) {
        defaultPort.HandleWebMessage(view, test::PageString(R"({"method":"GetVersion"})", other));
    }
    EXPECT_EQ(view.posted.size(), 2u);
}

// The test's name, the request text, and the text the error box must start with.
struct ExceptionCase {
    const char* name;
    std::string message;
    std::string boxPrefix;
};

class BridgeExceptionTest : public BridgeFrameTest,
                            public testing::WithParamInterface<ExceptionCase> {};

TEST_P(BridgeExceptionTest, EndsTheApplicationWithAnErrorBox) {
    Send(GetParam().message);
    EXPECT_TRUE(view.posted.empty());
    ASSERT_EQ(ui.errorBoxes.size(), 1u);
    const std::string& box = ui.errorBoxes[0];
    // rfind from position 0 tests for the prefix; the whole box text must also appear as one error
    // line in the log.
    EXPECT_EQ(box.rfind(GetParam().boxPrefix, 0), 0u) << box;
    EXPECT_NE(Log().find("ERROR - " + box + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeExceptionTest,
    testing::Values(
        ExceptionCase{"not_json", "certificate please", "發生標準例外: "},
        ExceptionCase{"no_method", R"({"certFilter":"x"})", "發生標準例外: "},
        ExceptionCase{"method_not_string", R"({"method":5})", "發生標準例外: "},
        ExceptionCase{"not_an_object", R"(["GetVersion"])", "發生標準例外: "},
        ExceptionCase{"missing_key", R"({"method":"NeedsKey"})", "發生標準例外: "},
        ExceptionCase{"key_not_string", R"({"method":"NeedsKey","certFilter":1})",
                      "發生標準例外: "},
        ExceptionCase{"velka_exception", R"({"method":"Throws"})", "發生錯誤: 無法繼續"},
        ExceptionCase{"unknown_exception", R"({"method":"ThrowsInt"})", "發生未預期例外"},
        ExceptionCase{"text_conversion", R"({"method":"BadPath"})", "發生標準例外: bad conversion"},
        ExceptionCase{"invalid_utf8_reply", R"({"method":"BadUtf8"})", "發生標準例外: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(BridgeFrameTest, ParseErrorsDoNotQuoteThePassword) {
    // The JSON ends inside the password's text, yet neither the box nor the log contains it.
    Send(R"({"method":"SetCertMima","mima":"Secret-Pw1)");
    ASSERT_EQ(ui.errorBoxes.size(), 1u);
    EXPECT_EQ(ui.errorBoxes[0].find("Secret-Pw1"), std::string::npos);
    EXPECT_EQ(Log().find("Secret-Pw1"), std::string::npos);
}

// A piece of work between its start line and the end line its outcome picks; an exception
// leaves the end unwritten.
TEST_F(BridgeFrameTest, StepsWriteTheStartThenTheDoneOrFailedLine) {
    struct Case {
        const char* name;
        int outcome;  // 1 went well, 0 failed, -1 throws
        const char* expected;
    };
    // Steps gets the suffixes for the start, done and failed lines and the level of the failed
    // line. It writes the start line, runs the work, and returns the work's result.
    for (const Case& c : {
             Case{"Done", 1, "INFO - Done 開始\nINFO - work\nINFO - Done 已完成\n"},
             Case{"Failed", 0, "INFO - Failed 開始\nINFO - work\nERROR - Failed 失敗\n"},
             Case{"Thrown", -1, "INFO - Thrown 開始\nINFO - work\n"},
         }) {
        const nlohmann::json body = nlohmann::json::object();
        RequestStatus status;
        const std::string method = c.name;
        const BridgeRequest request{view, body, method, status, services};
        // Only lines written after this offset are compared.
        const size_t before = Log().size();
        bool returned = false;
        try {
            returned = request.Steps({" 開始", " 已完成", " 失敗", LogLevel::Error}, [&] {
                Logger::Info("work");
                if (c.outcome < 0) {
                    throw std::runtime_error("stopped");
                }
                return c.outcome == 1;
            });
        } catch (const std::runtime_error&) {
        }
        // A throw leaves returned false, just as a failed outcome does.
        EXPECT_EQ(returned, c.outcome == 1) << c.name;
        // The new lines without their time stamps.
        std::string lines;
        std::istringstream written(Log().substr(before));
        for (std::string line; std::getline(written, line);) {
            // Text after the first "] " drops the time stamp.
            lines += line.substr(line.find("] ") + 2) + "\n";
        }
        EXPECT_EQ(lines, c.expected);
    }
}

TEST(ToSlashPath, ReplacesEveryBackslash) {
    EXPECT_EQ(ToSlashPath("C:\\Users\\王\\a.pfx"), "C:/Users/王/a.pfx");
    EXPECT_EQ(ToSlashPath("/already/fine"), "/already/fine");
}

TEST_F(BridgeFrameTest, SecretMembersAreReadInPlaceAndWipedAlone) {
    nlohmann::json body{{"method", "X"},     {"mima", "pw-1"},         {"oldMima", "pw-2"},
                        {"newMima", "pw-3"}, {"pfxMima", "pw-4"},      {"certFilter", "S_CN=A"},
                        {"userPfx", "QUJD"}, {"sn", nlohmann::json(5)}};
    RequestStatus status;
    const std::string method = "X";
    BridgeRequest request{view, body, method, status, services};
    // Read in place: what the handler holds is what the bridge wipes.
    EXPECT_EQ(&request.SecretKey("mima"), &body.at("mima").get_ref<const std::string&>());
    // A number under a secret name throws the json type error raised when it is read as a string.
    EXPECT_THROW(request.SecretKey("sn"), nlohmann::json::type_error);

    // Every name in kSecretMembers becomes empty text, while other members, userPfx included, keep
    // their values.
    WipeSecretMembers(body);
    for (const char* name : kSecretMembers) {
        EXPECT_EQ(body.at(name), "") << name;
    }
    EXPECT_EQ(body.at("certFilter"), "S_CN=A");
    EXPECT_EQ(body.at("userPfx"), "QUJD");
}

}  // namespace
}  // namespace velka
