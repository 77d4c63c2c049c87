/*
 * Drives the client's main window end to end under ClientFixture. Each test gives Run a callback
 * that receives the window, usually waits for the portal page to load, and then acts on it through
 * page JavaScript, keys, signals or killed processes. Afterwards the test checks the window, the
 * log text and the paths and entry queries the test portal recorded. Modal boxes block the code
 * under test, so ModalAnswerer callbacks fill them in and close them. Tests that need other page
 * methods or start services set the fixture's adjust hook before Run.
 */
#include <signal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <optional>

#include "ClientFixture.h"
#include "bridge/BridgeRequest.h"
#include "bridge/MethodTable.h"
#include "dialogs/AboutBoxDialog.h"
#include "dialogs/CertificateLocationDialog.h"
#include "portal/IdentifyNumbers.h"
#include "shell/BrowserHost.h"
#include "shell/WebViewApi.h"
#include "shell/WebViewController.h"
#include "status/RequestStatus.h"
#include "support/FatalError.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::ClientFixture;
using test::CountOccurrences;
using test::Eval;
using test::ModalAnswerer;
using test::WaitFor;

// The request as JSON text. Post sends it as an object literal; PostString quotes it first, so the
// page posts a string.
const QString kGetVersion = QStringLiteral(R"({"method":"GetVersion"})");

// The value is pasted in as JavaScript source. Passing "42" posts a number, and kGetVersion
// unquoted posts an object.
QString Post(const QString& value) {
    return QStringLiteral("window.chrome.webview.postMessage(%1)").arg(value);
}

// Wraps json in single quotes so the page posts a string. The json must contain no single quote,
// or the script breaks.
QString PostString(const QString& json) {
    return Post(QStringLiteral("'%1'").arg(json));
}

// Counts the replies the test page has collected in window.received.
int ReceivedCount(QWebEnginePage& page) {
    return Eval(page, QStringLiteral("window.received.length")).toInt();
}

// Closes the next message box after recording its caption and text.
struct BoxRecorder {
    QString caption;
    QString text;
    // Text and caption are read before accept(), because accepting closes the box. Any modal that
    // is not a QMessageBox gets false, so this recorder leaves it alone.
    ModalAnswerer answerer{[this](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            return false;
        }
        caption = box->windowTitle();
        text = box->text();
        box->accept();
        return true;
    }};
};

// The plain suite. The fixture supplies Run, LoadedPage, Log, portal, adjust and the other members
// used below.
class MainWindowTest : public ClientFixture {};

// A page method that asks the user for a folder and answers with it; as it uses the window, it is
// served on a turn of its own.
Reply HandlePick(BridgeRequest& request) {
    // Opens the location dialog to pick a folder, not to save a file.
    LocationDialogSetup setup;
    setup.saveMode = false;
    setup.folderMode = true;
    // A cancelled dialog gives an empty optional, which becomes an empty "folder" in the reply
    // rather than an error.
    const std::optional<std::string> folder = request.services.ui.RunLocationDialog(setup);
    return Reply::Of({{"folder", folder.value_or("")}});
}

// A page method that needs no window.
Reply HandleNow(BridgeRequest&) {
    // Answers at once with a fixed object, so its reply order shows whether it overtook Pick.
    return Reply::Of({{"now", "yes"}});
}

// Pick carries true in the third field, matching the note that it is served on a turn of its own.
// Now keeps the default.
const std::vector<MethodEntry> kPickMethods{{"Pick", HandlePick, true}, {"Now", HandleNow}};

// The three values the client put in the portal entry URL's query.
struct EntryQuery {
    std::string businessNo;
    std::string verifyNo;
    std::string identifyNo;
};

// queryItemValue returns an empty string for a missing key, so an absent item shows up as ""
// rather than failing here.
EntryQuery ParseEntryQuery(const std::string& query) {
    const QUrlQuery items(QString::fromStdString(query));
    return {items.queryItemValue(QStringLiteral("BusinessNo")).toStdString(),
            items.queryItemValue(QStringLiteral("VerifyNo")).toStdString(),
            items.queryItemValue(QStringLiteral("IdentifyNo")).toStdString()};
}

// Recomputes the identify number the client should have sent for the verify number it chose, from
// the fixed business number and the second hash key. A verify number that is not 9 characters is
// reported, but the value is still computed.
std::string ExpectedIdentifyNo(const std::string& verifyNo) {
    RequestStatus status;
    EXPECT_EQ(verifyNo.size(), 9u);
    return ComputeIdentifyNo(test::kBusinessNo, verifyNo, "1.0", "2", SecretText(test::kHashKey2),
                             "", status);
}

// Lets the Close and Logout tests skip rather than fail when the shared method table lacks that
// name.
bool HasPageMethod(const std::string& name) {
    const auto& table = MethodTable();
    return std::any_of(table.begin(), table.end(),
                       [&](const MethodEntry& entry) { return name == entry.name; });
}

TEST_F(MainWindowTest, StartsAndShowsThePortalInTheFixedSizeWindow) {
    Run([&](MainWindow& window) {
        LoadedPage(window);
        // The title and the fixed 460 by 680 size. A minimum equal to the size keeps the window
        // from shrinking.
        EXPECT_EQ(window.windowTitle(), QStringLiteral("DSKR-CA"));
        EXPECT_EQ(window.size(), QSize(460, 680));
        EXPECT_EQ(window.minimumSize(), QSize(460, 680));
        // The browser fills the client area.
        EXPECT_EQ(window.host().controller()->view().geometry(), window.rect());
    });

    // The log is read after Run returns, so it includes the close line.
    const std::string log = Log();
    std::vector<std::string> expected = {
        "INFO - WebView2 Runtime 已確認可用，可開始建立環境。",
        "INFO - 檢查 webview2 套件是否已安裝",
        "INFO - 開始測試連線 Velka",
        "INFO - 測試連線 Velka 成功",
        "INFO - === Start ===",
        "INFO - 註冊 NavigationCompleted 事件",
        "INFO - 註冊 WebMessageReceived 事件",
        "INFO - 註冊 AcceleratorKeyPressed 事件",
        "INFO - === Close ===",
    };
    // Each search starts at the previous match, so the lines must appear in the listed order. A
    // missing line, or one found only earlier, yields npos and stops the test.
    size_t at = 0;
    for (const auto& line : expected) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    }
    // The macro is a string literal joined to the prefix, so this looks for the exact product
    // version line.
    EXPECT_NE(log.find("INFO - 產品版本號 : " VELKA_GUI_TEST_VERSION), std::string::npos);
    // The password is forgotten exactly once over the whole run.
    EXPECT_EQ(passwordsForgotten, 1);

    // The update check asked for the version before the portal page was requested.
    const std::vector<std::string> paths = portal.paths();
    // The page path is searched only from the version request onward, so a page load that came
    // only before it fails the check.
    const auto version = std::find(paths.begin(), paths.end(), "/VelkaV2/velkapfx/version");
    ASSERT_NE(version, paths.end());
    EXPECT_NE(std::find(version, paths.end(), "/VelkaV2/Velka"), paths.end());

    // Exactly one entry load, and its identify number must match the one recomputed from its own
    // verify number.
    ASSERT_EQ(portal.entryQueries().size(), 1u);
    const EntryQuery entry = ParseEntryQuery(portal.entryQueries()[0]);
    EXPECT_EQ(entry.businessNo, test::kBusinessNo);
    EXPECT_EQ(entry.identifyNo, ExpectedIdentifyNo(entry.verifyNo));
}

// One way the portal answers the version query: a delay in milliseconds, an HTTP status and the
// log line expected for it.
struct VersionAnswerCase {
    const char* name;
    int delayMs;
    int status;
    const char* logLine;  // what the update check makes of the answer
};

// Runs the start once per VersionAnswerCase.
class VersionAnswerTest : public MainWindowTest,
                          public testing::WithParamInterface<VersionAnswerCase> {};

// The version is asked in the background from the start; a late or failing answer still comes
// before any page handler and before the page loads, and reads as it always did.
TEST_P(VersionAnswerTest, UpdateDecisionComesBeforeAnyPageHandlerAndThePage) {
    // Makes the test portal hold the version answer back and answer with the given status.
    portal.versionDelayMs = GetParam().delayMs;
    portal.versionStatus = GetParam().status;
    Run([&](MainWindow& window) { LoadedPage(window); });

    std::string logLine = GetParam().logLine;
    // "$ORIGIN" is 7 characters long. It is replaced by the portal's origin string, so the
    // expected error line names the URL actually used.
    if (const size_t at = logLine.find("$ORIGIN"); at != std::string::npos) {
        logLine.replace(at, 7, portal.origin());
    }
    const std::string log = Log();
    const size_t decision = log.find(logLine);
    ASSERT_NE(decision, std::string::npos) << logLine << "\n" << log;
    // The query line must come before the decision. If it is missing, find returns npos, the
    // largest size_t, and the check fails.
    EXPECT_LT(log.find("INFO - 查詢 Server Version"), decision);
    EXPECT_LT(decision, log.find("INFO - 註冊 NavigationCompleted 事件"));
    // Handler registration comes before the close line.
    EXPECT_LT(log.find("INFO - 註冊 AcceleratorKeyPressed 事件"), log.find("INFO - === Close ==="));

    const std::vector<std::string> paths = portal.paths();
    // The kVersionAnswered entry in the recorded paths marks when the answer went out, and the
    // paths before it are checked below.
    const auto answered = std::find(paths.begin(), paths.end(), test::TestPortal::kVersionAnswered);
    ASSERT_NE(answered, paths.end());
    // Before the answer, only the version query and the connection check beside it (which may
    // also come after a quick answer) reached the portal: never the page.
    const std::vector<std::string> before(paths.begin(), answered);
    // Example: [version] gives size 1 = 1 + 0, and [version, /VelkaV2/Velka] gives 2 = 1 + 1. Any
    // other path before the answer breaks the size check.
    EXPECT_EQ(std::count(before.begin(), before.end(), "/VelkaV2/velkapfx/version"), 1);
    EXPECT_LE(std::count(before.begin(), before.end(), "/VelkaV2/Velka"), 1);
    EXPECT_EQ(before.size(),
              1 + static_cast<size_t>(std::count(before.begin(), before.end(), "/VelkaV2/Velka")));
    // Whatever the answer, the page still loads once.
    EXPECT_EQ(portal.entryQueries().size(), 1u);
}

// Slow answers 200 after 1500 ms and expects the no-update line. Failing answers 500 at once, and
// SlowAndFailing answers 503 late; both expect the skipped-update error. Each case's name becomes
// the test's parameter suffix.
INSTANTIATE_TEST_SUITE_P(
    Answers, VersionAnswerTest,
    testing::Values(VersionAnswerCase{"Slow", 1500, 200, "INFO - 版本檢查完成, 無須更新"},
                    VersionAnswerCase{"Failing", 0, 500,
                                      "ERROR - 自動更新發生標準例外（略過，繼續啟動）: Unexpected "
                                      "HTTP status 500 for URL: $ORIGIN/VelkaV2/velkapfx/version"},
                    VersionAnswerCase{"SlowAndFailing", 1500, 503,
                                      "ERROR - 自動更新發生標準例外（略過，繼續啟動）: Unexpected "
                                      "HTTP status 503 for URL: $ORIGIN/VelkaV2/velkapfx/version"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, StringRequestIsAnsweredWithAnObjectAndOtherValuesAreDropped) {
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // Requests are served in order: the object before the string would be answered first.
        Eval(page, Post(kGetVersion));
        // A number is neither an object nor a string request and is expected to be dropped.
        Eval(page, Post(QStringLiteral("42")));
        // Only this string form should be answered.
        Eval(page, PostString(kGetVersion));
        // After the first reply, 200 ms more lets a second, wrongly sent reply arrive before the
        // count is checked.
        ASSERT_TRUE(WaitFor([&] { return ReceivedCount(page) >= 1; }));
        QTest::qWait(200);
        EXPECT_EQ(ReceivedCount(page), 1);
        EXPECT_EQ(Eval(page, QStringLiteral("typeof window.received[0]")).toString(),
                  QStringLiteral("object"));
        // The reply echoes the method and adds the version as a JSON object.
        EXPECT_EQ(
            Eval(page, QStringLiteral("JSON.stringify(window.received[0])")).toString(),
            QStringLiteral(R"({"method":"GetVersion","version":")" VELKA_GUI_TEST_VERSION R"("})"));
    });
}

TEST_F(MainWindowTest, FrameOfAnotherOriginHasNoWayToTheClient) {
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // The same server under the name localhost is a different origin from 127.0.0.1.
        const QString other =
            QString::fromStdString(portal.origin())
                .replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
        // The parent page records whatever the frame posts back. The expected report says the
        // frame saw neither the transport nor the api.
        Eval(page, QStringLiteral("window.addEventListener('message', function (e) {"
                                  "  window.frameReport = JSON.stringify(e.data); });"
                                  "var f = document.createElement('iframe'); f.src = '%1/frame';"
                                  "document.body.appendChild(f);")
                       .arg(other));
        ASSERT_TRUE(WaitFor([&] {
            return Eval(page, QStringLiteral("typeof window.frameReport === 'string'")).toBool();
        }));
        EXPECT_EQ(Eval(page, QStringLiteral("window.frameReport")).toString(),
                  QStringLiteral(R"({"transport":false,"api":false})"));
    });
}

TEST_F(MainWindowTest, ClosingTheWindowLogsTheCloseOnceAndForgetsThePassword) {
    Run([&](MainWindow& window) {
        LoadedPage(window);
        // Closing inside the run is the user's close, the same as the close button.
        window.close();
    });
    EXPECT_EQ(CountOccurrences(Log(), "=== Close ==="), 1);
    EXPECT_EQ(passwordsForgotten, 1);
    // The lock file beside the client's data folder is gone after the close.
    EXPECT_FALSE(std::filesystem::exists(BrowserHost::LockFilePath(home / ".velkapc")));
}

TEST_F(MainWindowTest, RenderProcessCrashClosesTheBrowserButNotTheWindow) {
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        PortalSession& session = window.host().session();
        // A file and a password are set so the test can see both cleared by the crash.
        session.SetFilePath("/tmp/王小明.pfx");
        session.SetPassword("Pa55word");
        ASSERT_TRUE(session.HoldsFileAndPassword());
        // A real renderer process id is needed to kill it below.
        ASSERT_GT(page.renderProcessPid(), 0);
        ::kill(static_cast<pid_t>(page.renderProcessPid()), SIGKILL);
        // The host drops its controller once the renderer is gone; the window itself stays.
        ASSERT_TRUE(WaitFor([&] { return !window.host().HasController(); }));
        EXPECT_EQ(CountOccurrences(Log(), "=== Close ==="), 1);
        EXPECT_EQ(passwordsForgotten, 1);
        EXPECT_FALSE(session.HoldsFileAndPassword());
        EXPECT_EQ(session.FilePath(), "");
        EXPECT_TRUE(window.isVisible());
    });
    // The crash close and the end of the run together still log the close only once.
    EXPECT_EQ(CountOccurrences(Log(), "=== Close ==="), 1);
}

TEST_F(MainWindowTest, BrowserCrashDuringADialogLetsTheRequestFinish) {
    // Serves Pick and Now from kPickMethods instead of the normal table.
    adjust = [](StartServices& services) { services.pageMethods = &kPickMethods; };
    const std::string folder = home / "install";
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // The pid is taken before the dialog, since the controller and page go away during it.
        const qint64 renderer = page.renderProcessPid();
        // Kills the renderer while the dialog is open, waits for the host to drop the controller,
        // then fills in the path. accept runs from a zero timer so it happens after this callback
        // returns.
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* dialog = qobject_cast<CertificateLocationDialog*>(modal);
            if (dialog == nullptr) {
                return false;
            }
            ::kill(static_cast<pid_t>(renderer), SIGKILL);
            EXPECT_TRUE(WaitFor([&] { return !window.host().HasController(); }));
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("path"))
                ->setPlainText(QString::fromStdString(folder));
            QTimer::singleShot(0, dialog, &QDialog::accept);
            return true;
        });
        Eval(page, PostString(QStringLiteral(R"({"method":"Pick"})")));
        // The "Pick reply:" log line shows the request finished even though no browser is left to
        // receive the reply.
        ASSERT_TRUE(WaitFor([&] { return Log().find("Pick reply:") != std::string::npos; }));
        EXPECT_TRUE(window.isVisible());
    });
    EXPECT_EQ(CountOccurrences(Log(), "=== Close ==="), 1);
}

// A request that needs no window is answered at once, but never before one that came earlier
// and still waits for its turn.
TEST_F(MainWindowTest, ARequestWaitingForItsTurnIsNotOvertaken) {
    adjust = [](StartServices& services) { services.pageMethods = &kPickMethods; };
    const std::string folder = home / "install";
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* dialog = qobject_cast<CertificateLocationDialog*>(modal);
            if (dialog == nullptr) {
                return false;
            }
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("path"))
                ->setPlainText(QString::fromStdString(folder));
            QTimer::singleShot(0, dialog, &QDialog::accept);
            return true;
        });
        // Two deliveries before the event loop turns once, as the channel may make them.
        auto* api = qobject_cast<WebViewApi*>(
            page.webChannel()->registeredObjects().value(QLatin1String(WebViewApi::kChannelName)));
        ASSERT_NE(api, nullptr);
        api->setRequest(QStringLiteral(R"({"method":"Pick"})"));
        api->setRequest(QStringLiteral(R"({"method":"Now"})"));
        // Both requests are answered before the order is checked.
        ASSERT_TRUE(WaitFor([&] { return ReceivedCount(page) >= 2; }));
    });
    const std::string log = Log();
    // The trailing newline keeps a longer method name from matching. Pick, delivered first, must
    // be handled before Now.
    const size_t pick = log.find("INFO - 收到請求，處理 method: Pick\n");
    const size_t now = log.find("INFO - 收到請求，處理 method: Now\n");
    EXPECT_TRUE(pick != std::string::npos && now != std::string::npos && pick < now) << log;
}

TEST_F(MainWindowTest, ReplyToADocumentThatWasLeftIsDropped) {
    adjust = [](StartServices& services) { services.pageMethods = &kPickMethods; };
    const std::string folder = home / "install";
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // The marker exists only in the requesting document; a new document will not have it.
        Eval(page, QStringLiteral("window.marker = 'requesting'; true"));
        bool left = false;
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* dialog = qobject_cast<CertificateLocationDialog*>(modal);
            if (dialog == nullptr) {
                return false;
            }
            // While the request waits for the user, the page moves on to another document of
            // the portal, which listens for replies too.
            page.runJavaScript(QStringLiteral("location.href = '/VelkaV2/Velka'"));
            left = WaitFor([&] {
                return Eval(page, QStringLiteral("typeof window.received === 'object' && "
                                                 "window.marker === undefined"))
                    .toBool();
            });
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("path"))
                ->setPlainText(QString::fromStdString(folder));
            QTimer::singleShot(0, dialog, &QDialog::accept);
            return true;
        });
        Eval(page, PostString(QStringLiteral(R"({"method":"Pick"})")));
        ASSERT_TRUE(WaitFor([&] { return Log().find("Pick reply:") != std::string::npos; }));
        EXPECT_TRUE(left);
        QTest::qWait(300);
        // After 300 ms more, the new document has got no reply meant for the old one.
        EXPECT_EQ(ReceivedCount(page), 0);
    });
    // Dropping the reply logs one warning naming the method.
    EXPECT_EQ(CountOccurrences(Log(), "WARN - 發出請求的頁面已離開，不送出回覆: Pick\n"), 1)
        << Log();
}

// Keys go through the window, as the window system delivers them, to the widget with the
// keyboard focus: the browser's input widget once the user has clicked into the page.
TEST_F(MainWindowTest, DeveloperToolsKeyAndZoomNeverReachTheBrowser) {
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // A click into the field gives the browser's input widget keyboard focus, so keys take the
        // same path as a user's.
        ClickIntoField(window, page);
        QWindow& handle = *window.windowHandle();
        // F12 alone and with Ctrl, with Shift, and with all three modifiers.
        for (Qt::KeyboardModifiers modifiers :
             {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ControlModifier),
              Qt::KeyboardModifiers(Qt::ShiftModifier),
              Qt::AltModifier | Qt::ControlModifier | Qt::ShiftModifier}) {
            QTest::keyClick(&handle, Qt::Key_F12, modifiers);
        }
        // The Ctrl+= and Ctrl++ zoom keys.
        QTest::keyClick(&handle, Qt::Key_Equal, Qt::ControlModifier);
        QTest::keyClick(&handle, Qt::Key_Plus, Qt::ControlModifier);
        QWidget& input = BrowserInput(window);
        // Three Ctrl+wheel steps of 120, one notch each, aimed at the browser input.
        for (int i = 0; i < 3; ++i) {
            QWheelEvent wheel(QPointF(100, 100), input.mapToGlobal(QPointF(100, 100)), QPoint(),
                              QPoint(0, 120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                              false);
            QApplication::sendEvent(&input, &wheel);
        }
        // A plain key as the control: once "a" arrives, the keys sent before it have had their
        // chance to arrive too, and 300 ms more allows for stragglers.
        QTest::keyClick(&handle, Qt::Key_A);
        ASSERT_TRUE(WaitFor(
            [&] { return Eval(page, QStringLiteral("window.keys.includes('a')")).toBool(); }));
        QTest::qWait(300);
        EXPECT_FALSE(Eval(page, QStringLiteral("window.keys.includes('F12')")).toBool());
        // Neither the page zoom nor the device pixel ratio moved from 1.
        EXPECT_EQ(page.zoomFactor(), 1.0);
        EXPECT_EQ(Eval(page, QStringLiteral("window.devicePixelRatio")).toDouble(), 1.0);
    });
}

TEST_F(MainWindowTest, EscapeInThePageKeepsTheWindowOpen) {
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        ClickIntoField(window, page);
        // Escape must reach the page, but the window stays open.
        QTest::keyClick(window.windowHandle(), Qt::Key_Escape);
        ASSERT_TRUE(WaitFor(
            [&] { return Eval(page, QStringLiteral("window.keys.includes('Escape')")).toBool(); }));
        QTest::qWait(200);
        EXPECT_TRUE(window.isVisible());
    });
}

TEST_F(MainWindowTest, BackStaysOnThePage) {
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // If going back navigated or reloaded, the marker would be lost or a second entry query
        // would appear.
        Eval(page, QStringLiteral("window.marker = 7; history.back();"));
        QTest::qWait(500);
        EXPECT_EQ(Eval(page, QStringLiteral("window.marker")).toInt(), 7);
        EXPECT_EQ(portal.entryQueries().size(), 1u);
    });
}

TEST_F(MainWindowTest, UnreachablePortalShowsItsAddressAndEnds) {
    // Stopping the portal before the run makes the start's connection check fail.
    portal.Stop();
    BoxRecorder box;
    // The box is recorded and accepted by BoxRecorder; the window then hides.
    Run([&](MainWindow& window) { ASSERT_TRUE(WaitFor([&] { return !window.isVisible(); })); });
    // The box names the portal address as origin plus /VelkaV2 after the message.
    EXPECT_EQ(box.text, QStringLiteral("連線失敗，請檢查網路連線，然後再試一次。\n") +
                            QString::fromStdString(portal.origin()) + QStringLiteral("/VelkaV2"));
    const std::string log = Log();
    EXPECT_NE(log.find("開始測試連線 Velka"), std::string::npos);
    EXPECT_NE(log.find("測試連線 Velka 失敗"), std::string::npos);
}

TEST_F(MainWindowTest, BridgeErrorBoxEndsTheApplication) {
    BoxRecorder box;
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // Text that is not JSON makes the bridge show its error box.
        Eval(page, PostString(QStringLiteral("not json")));
        // The box closes the modal run; the driver sees the window's loop end.
        WaitFor([&] { return box.answerer.answered(); });
    });
    // Error caption, a standard-exception text, and still only one close line.
    EXPECT_EQ(box.caption, QStringLiteral("錯誤"));
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("發生標準例外: "))) << box.text.toStdString();
    EXPECT_EQ(CountOccurrences(Log(), "=== Close ==="), 1);
}

TEST_F(MainWindowTest, UnreadableVersionEndsTheStartBeforeThePortalLoads) {
    adjust = [](StartServices& services) {
        // The local version read throws, so the start fails before the portal loads.
        services.readLocalVersion = [] {
            throw FatalError("取得目前執行檔版本資訊失敗，VerQueryValue");
        };
    };
    BoxRecorder box;
    // The window's callback only waits for the error box.
    Run([&](MainWindow&) { WaitFor([&] { return box.answerer.answered(); }); });
    EXPECT_EQ(box.caption, QStringLiteral("錯誤"));
    // The box prefixes the thrown message with the local version failure text.
    EXPECT_EQ(box.text,
              QStringLiteral("取得本機版本號失敗: 取得目前執行檔版本資訊失敗，VerQueryValue"));
    const std::string log = Log();
    // The start line comes before the error. No web message handler is registered and the portal
    // entry is never requested.
    EXPECT_LT(log.find("=== Start ==="), log.find("ERROR - 取得本機版本號失敗: "));
    EXPECT_EQ(log.find("註冊 WebMessageReceived 事件"), std::string::npos);
    EXPECT_TRUE(portal.entryQueries().empty());
}

// A question (the offer of an update) is a box of the window with Yes and No; the answer is the
// button the user chose.
TEST_F(MainWindowTest, QuestionBoxAnswersWithTheButtonChosen) {
    Run([&](MainWindow& window) {
        LoadedPage(window);
        // Runs once answering Yes and once answering No.
        for (const bool yes : {true, false}) {
            QString caption;
            QString text;
            QWidget* owner = nullptr;
            ModalAnswerer answerer([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (box == nullptr) {
                    return false;
                }
                caption = box->windowTitle();
                text = box->text();
                // The box's parent must be the main window.
                owner = box->parentWidget();
                // Exactly two buttons, Yes and No.
                EXPECT_EQ(box->buttons().size(), 2);
                box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
                return true;
            });
            // AskYesNo returns true only when Yes was clicked.
            EXPECT_EQ(window.AskYesNo("是否現在更新?"), yes);
            EXPECT_EQ(caption, QStringLiteral("DaskorVelka2.0"));
            EXPECT_EQ(text, QStringLiteral("是否現在更新?"));
            EXPECT_EQ(owner, &window);
        }
    });
}

TEST_F(MainWindowTest, ContextMenuEndsWithTheAboutItem) {
    Run([&](MainWindow& window) {
        LoadedPage(window);
        // Builds the same menu the page's right click shows.
        std::unique_ptr<QMenu> menu = window.BuildContextMenu();
        const QList<QAction*> actions = menu->actions();
        ASSERT_GE(actions.size(), 2);
        // The last two actions are a separator and the About item.
        EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
        EXPECT_EQ(actions.back()->text(), QStringLiteral("關於: DaskorVelka2.0"));
        for (QAction* action : actions) {
            // No developer tools entry anywhere in the menu.
            EXPECT_FALSE(action->text().contains(QStringLiteral("Inspect"))) << "developer tools";
        }

        // A right click in the page opens the same menu.
        QString lastItem;
        // The timer is set before the emit. The check right after the emit expects the item
        // already read, so the menu must run while the signal is being handled; the timer closes
        // it from inside that run.
        QTimer::singleShot(200, [&] {
            if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                lastItem = popup->actions().back()->text();
                popup->close();
            }
        });
        QWebEngineView& view = window.host().controller()->view();
        ASSERT_EQ(view.contextMenuPolicy(), Qt::CustomContextMenu);
        // Emitting the view's signal stands in for a right click at (20, 20).
        emit view.customContextMenuRequested(QPoint(20, 20));
        EXPECT_EQ(lastItem, QStringLiteral("關於: DaskorVelka2.0"));

        QString aboutTitle;
        // Triggering the About item opens an AboutBoxDialog; its title is recorded and the dialog
        // accepted.
        ModalAnswerer about([&](QWidget* modal) {
            if (qobject_cast<AboutBoxDialog*>(modal) == nullptr) {
                return false;
            }
            aboutTitle = modal->windowTitle();
            static_cast<QDialog*>(modal)->accept();
            return true;
        });
        actions.back()->trigger();
        EXPECT_EQ(aboutTitle, QStringLiteral("關於: DaskorVelka2.0"));
    });
}

TEST_F(MainWindowTest, UntrustedServerCertificateIsRefused) {
    // A server with a self-signed certificate that the client must not trust.
    test::TestHttpsServer stranger(test::TestHttpsServer::ServerCert::SelfSigned);
    stranger.http().Get("/", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_content("<p>stranger</p>", "text/html");
    });
    stranger.Start();
    // An origin the window may show, so that the certificate is what refuses it.
    adjust = [&](StartServices& services) {
        services.extraNavigationOrigins = {stranger.origin()};
    };
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        const QUrl address(QString::fromStdString(stranger.origin() + "/"));
        std::optional<bool> loaded;
        // The receiver ties the connection to this scope, so the lambda cannot run after its
        // captures are gone.
        QObject receiver;
        // The end of this load only: the portal's own load may still report its end.
        QObject::connect(&page, &QWebEnginePage::loadingChanged, &receiver,
                         [&](const QWebEngineLoadingInfo& info) {
                             // Only this URL's end status is kept. Started reports are skipped,
                             // and any failure counts as not loaded.
                             if (info.url() == address &&
                                 info.status() != QWebEngineLoadingInfo::LoadStartedStatus) {
                                 loaded =
                                     info.status() == QWebEngineLoadingInfo::LoadSucceededStatus;
                             }
                         });
        page.load(address);
        ASSERT_TRUE(WaitFor([&] { return loaded.has_value(); }));
        // The load fails and the refusal is logged with the host.
        EXPECT_FALSE(*loaded);
        EXPECT_NE(Log().find("拒絕不受信任的伺服器憑證: 127.0.0.1"), std::string::npos);
    });
}

TEST_F(MainWindowTest, PageCloseEndsTheClientWithOneCloseLine) {
    // Skipped until Close is in the shared method table.
    if (!HasPageMethod("Close")) {
        GTEST_SKIP() << "the page method Close is not in the method table yet";
    }
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        Eval(page, PostString(QStringLiteral(R"({"method":"Close"})")));
        // The page's Close request hides the window.
        ASSERT_TRUE(WaitFor([&] { return !window.isVisible(); }));
    });
    EXPECT_EQ(CountOccurrences(Log(), "=== Close ==="), 1);
    EXPECT_EQ(passwordsForgotten, 1);
}

// Each way the main window's run can end, what the client makes of it: only the ends that the
// page, the user or the session asked for are a success; any other end is an error in the log
// (before the close) and a failure status.
class WindowEndTest;
// One way to end the window's run: the action that causes it, the WindowEnd the report must show,
// and whether the portal is stopped first.
struct WindowEndCase {
    const char* name;
    std::function<void(WindowEndTest&, MainWindow&)> end;
    WindowEnd expected;
    bool unreachablePortal = false;
};

// Re-exposes LoadedPage as public so the case lambdas, which are not members, can call it.
class WindowEndTest : public MainWindowTest, public ::testing::WithParamInterface<WindowEndCase> {
  public:
    using MainWindowTest::LoadedPage;
};

TEST_P(WindowEndTest, OnlyAnAskedEndIsASuccess) {
    const WindowEndCase& c = GetParam();
    // For the unreachable portal case, the start's check fails before any page loads.
    if (c.unreachablePortal) {
        portal.Stop();
    }
    BoxRecorder box;
    // Run returns the report of how the window's run ended.
    const WindowEndReport report = Run([&](MainWindow& window) {
        c.end(*this, window);
        // An error box ends every event loop once it is answered; the window stays on screen
        // until the run has returned.
        ASSERT_TRUE(WaitFor([&] { return !window.isVisible() || box.answerer.answered(); }));
    });
    EXPECT_EQ(report.end, c.expected);
    // Unasked ends must map to status 1, log the error line before the close, and carry a cause.
    const int status = ExitStatusOf(report.end);
    const std::string log = Log();
    const size_t unaskedLine = log.find("ERROR - 主視窗非預期結束，用戶端以錯誤結束: ");
    if (c.expected == WindowEnd::Unasked) {
        EXPECT_EQ(status, 1);
        ASSERT_NE(unaskedLine, std::string::npos) << log;
        EXPECT_LT(unaskedLine, log.find("=== Close ==="));
        EXPECT_FALSE(report.cause.empty());
    } else {
        EXPECT_EQ(unaskedLine, std::string::npos) << log;
    }
    // Only page close, user close and a session end count as asked; every other end, such as an
    // error box or a failed start check, maps to status 1.
    const bool asked = c.expected == WindowEnd::ClosedByPage ||
                       c.expected == WindowEnd::ClosedByUser ||
                       c.expected == WindowEnd::SessionEnded;
    EXPECT_EQ(status, asked ? 0 : 1);
    // At most one close line, whichever way the run ended.
    EXPECT_LE(CountOccurrences(log, "=== Close ==="), 1);
}

// The TerminateSignal case raises SIGTERM after the page loads and expects SessionEnded. Hiding
// without a close is Unasked, a non-JSON request shows an error box, and the stopped portal fails
// the start check.
INSTANTIATE_TEST_SUITE_P(
    Ends, WindowEndTest,
    ::testing::Values(
        WindowEndCase{"PageClose",
                      [](WindowEndTest& test, MainWindow& window) {
                          QWebEnginePage& page = test.LoadedPage(window);
                          Eval(page, PostString(QStringLiteral(R"({"method":"Close"})")));
                      },
                      WindowEnd::ClosedByPage},
        WindowEndCase{"CloseButton", [](WindowEndTest&, MainWindow& window) { window.close(); },
                      WindowEnd::ClosedByUser},
        WindowEndCase{"TerminateSignal",
                      [](WindowEndTest& test, MainWindow& window) {
                          test.LoadedPage(window);
                          ::raise(SIGTERM);
                      },
                      WindowEnd::SessionEnded},
        WindowEndCase{"HiddenWithoutAClose",
                      [](WindowEndTest& test, MainWindow& window) {
                          test.LoadedPage(window);
                          window.hide();
                      },
                      WindowEnd::Unasked},
        WindowEndCase{"ErrorBox",
                      [](WindowEndTest& test, MainWindow& window) {
                          Eval(test.LoadedPage(window), PostString(QStringLiteral("not json")));
                      },
                      WindowEnd::ErrorShown},
        WindowEndCase{"UnreachablePortal", [](WindowEndTest&, MainWindow&) {},
                      WindowEnd::StartCheckFailed, true}),
    [](const ::testing::TestParamInfo<WindowEndCase>& info) { return info.param.name; });

TEST_F(MainWindowTest, PageLogoutReloadsTheEntryWithANewVerifyNumber) {
    // Skipped until Logout is in the shared method table.
    if (!HasPageMethod("Logout")) {
        GTEST_SKIP() << "the page method Logout is not in the method table yet";
    }
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        Eval(page, PostString(QStringLiteral(R"({"method":"Logout"})")));
        // A second entry query shows that the entry page was requested again.
        ASSERT_TRUE(WaitFor([&] { return portal.entryQueries().size() == 2; }));
        // Waits for the reloaded page; the new document starts with no replies.
        LoadedPage(window);
        EXPECT_EQ(ReceivedCount(page), 0);
    });
    const auto queries = portal.entryQueries();
    const EntryQuery first = ParseEntryQuery(queries[0]);
    const EntryQuery second = ParseEntryQuery(queries[1]);
    // The reload chose a new verify number, and its identify number matches.
    EXPECT_NE(first.verifyNo, second.verifyNo);
    EXPECT_EQ(second.identifyNo, ExpectedIdentifyNo(second.verifyNo));
}

TEST_F(MainWindowTest, InstalledClientRunsFromItsSettings) {
    // A second Application object runs the installed client's own start from installFolder. The
    // observer receives the main window, waits for the page and closes it.
    Application application;
    bool loaded = false;
    application.SetMainWindowObserver([&](MainWindow& window) {
        LoadedPage(window);
        loaded = true;
        window.close();
    });
    // InitInstance returns false here as in the broken-settings test; the two differ in whether
    // the observer ran.
    EXPECT_FALSE(application.InitInstance(installFolder));
    EXPECT_TRUE(loaded);
    EXPECT_EQ(CountOccurrences(Log(), "=== Close ==="), 1);
}

TEST_F(MainWindowTest, BrokenSettingsAreNamedBeforeAnyBrowserStarts) {
    // Writes a settings file holding only a portalOrigin, with which the start must fail.
    test::WriteFileBytes(installFolder + "/velkapc.conf", R"({"portalOrigin":"http://x"})");
    Application application;
    bool windowShown = false;
    application.SetMainWindowObserver([&](MainWindow&) { windowShown = true; });
    BoxRecorder box;
    // The start fails before any window exists, so the observer never runs.
    EXPECT_FALSE(application.InitInstance(installFolder));
    EXPECT_FALSE(windowShown);
    EXPECT_EQ(box.caption, QStringLiteral("錯誤"));
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("無法載入部署設定: velkapc.conf")))
        << box.text.toStdString();
    // Nothing was logged: the settings error comes before the log is written.
    EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace velka
