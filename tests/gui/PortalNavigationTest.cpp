#include <QTest>
#include <QWebEnginePage>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ClientFixture.h"
#include "shell/BrowserHost.h"
#include "shell/PopupWindows.h"
#include "shell/WebViewController.h"

namespace velka {
namespace {

using test::ClientFixture;
using test::CountOccurrences;
using test::Eval;
using test::WaitFor;

// The main window with the user's default browser recorded instead of started.
class PortalNavigationTest : public ClientFixture {
  protected:
    PortalNavigationTest() {
        adjust = [this](StartServices& services) {
            services.openInDefaultBrowser = [this](const std::string& url) {
                opened.push_back(url);
            };
        };
    }

    // The same local server under another name: another origin, whose certificate is trusted
    // too.
    std::string OtherOrigin() const {
        std::string other = portal.origin();
        return other.replace(other.find("127.0.0.1"), 9, "localhost");
    }

    // Marks the document shown, so that a test can tell that it is still the same one.
    static void MarkDocument(QWebEnginePage& page) {
        Eval(page, QStringLiteral("window.marker = 'kept'; true"));
    }
    static bool SameDocument(QWebEnginePage& page) {
        return Eval(page, QStringLiteral("window.marker")).toString() == QStringLiteral("kept");
    }

    // After a refused navigation: the window is back on the portal, with its page API.
    static void ExpectBackOnThePortal(QWebEnginePage& page, const QUrl& shown) {
        EXPECT_TRUE(WaitFor([&] {
            return page.url() == shown &&
                   Eval(page, QStringLiteral("typeof window.received === 'object'")).toBool();
        }));
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
        // This engine asks before it shows the address, so the document stays. Qt 6.8 shows the
        // address of a load the application starts before asking, and the portal is loaded again.
        EXPECT_TRUE(SameDocument(page));
#endif
    }

    std::vector<std::string> opened;
};

struct LeavingCase {
    const char* name;
    // Run in the portal page; %1 is the address of the other origin as a JavaScript string.
    const char* script;
    bool fromPopup = false;  // run in a popup of the portal instead
};

class LeavingTheOriginTest : public PortalNavigationTest,
                             public testing::WithParamInterface<LeavingCase> {};

TEST_P(LeavingTheOriginTest, GoesToTheDefaultBrowserAndTheWindowKeepsItsPage) {
    const std::string target = OtherOrigin() + "/popup?secret=1";
    const QString script = QString::fromUtf8(GetParam().script)
                               .arg(QString::fromStdString(nlohmann::json(target).dump()));
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        const QUrl shown = page.url();
        MarkDocument(page);
        if (GetParam().fromPopup) {
            Eval(page, QStringLiteral("window.open('/popup'); true"));
            ASSERT_TRUE(WaitFor([&] { return window.host().controller()->popups().size() == 1; }));
            QWebEnginePage& popup = window.host().controller()->popups()[0]->page();
            ASSERT_TRUE(WaitFor([&] { return popup.title() == QStringLiteral("popup page"); }));
            Eval(popup, script);
        } else {
            Eval(page, script);
        }
        ASSERT_TRUE(WaitFor([&] { return opened.size() == 1; }));
        EXPECT_EQ(opened[0], target);
        QTest::qWait(300);
        ExpectBackOnThePortal(page, shown);
        // The page still has its way to the client.
        Eval(page,
             QStringLiteral(R"(window.chrome.webview.postMessage('{"method":"GetVersion"}'))"));
        EXPECT_TRUE(WaitFor(
            [&] { return Eval(page, QStringLiteral("window.received.length")).toInt() == 1; }));
    });
    const std::string log = Log();
    EXPECT_EQ(CountOccurrences(
                  log, "INFO - 主視窗不離開入口網站，以預設瀏覽器開啟: " + OtherOrigin() + "\n"),
              1)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LeavingTheOriginTest,
    testing::Values(LeavingCase{"Script", "location.href = %1; true"},
                    LeavingCase{"Link",
                                "var a = document.createElement('a'); a.href = %1;"
                                "document.body.appendChild(a); a.click(); true"},
                    LeavingCase{
                        "Form",
                        "var f = document.createElement('form'); f.method = 'post'; f.action = %1;"
                        "document.body.appendChild(f); f.submit(); true"},
                    LeavingCase{"PortalAddressThatRedirects",
                                "location.href = '/redirect?to=' + encodeURIComponent(%1); true"},
                    LeavingCase{"OpenerLocationFromAPopup", "opener.location = %1; true", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortalNavigationTest, OtherSchemesAreDropped) {
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        const QUrl shown = page.url();
        MarkDocument(page);
        page.load(QUrl(QStringLiteral("data:text/html,<p>elsewhere</p>")));
        ASSERT_TRUE(WaitFor([&] { return Log().find("略過導向: data:") != std::string::npos; }));
        QTest::qWait(300);
        ExpectBackOnThePortal(page, shown);

        // The engine shows about:blank without asking first: the portal comes back.
        Eval(page, QStringLiteral("location.href = 'about:blank'; true"));
        ASSERT_TRUE(WaitFor([&] { return Log().find("略過導向: about:") != std::string::npos; }));
        EXPECT_TRUE(WaitFor([&] {
            return page.url() == shown &&
                   Eval(page, QStringLiteral("typeof window.received === 'object'")).toBool();
        }));
    });
    EXPECT_TRUE(opened.empty());
    const std::string log = Log();
    EXPECT_EQ(CountOccurrences(log, "WARN - 主視窗不離開入口網站，略過導向: data:\n"), 1) << log;
    EXPECT_EQ(CountOccurrences(log, "WARN - 主視窗不離開入口網站，略過導向: about:\n"), 1) << log;
}

TEST_F(PortalNavigationTest, ExtraOriginStaysInTheWindowWithoutThePageApi) {
    // Written as a deployer might; the settings keep it in the browser's form.
    nlohmann::json conf =
        nlohmann::json::parse(test::ReadFileBytes(installFolder + "/velkapc.conf"));
    std::string written = OtherOrigin();
    written.replace(0, 17, "HTTPS://LOCALHOST");
    conf["extraNavigationOrigins"] = {written};
    test::WriteFileBytes(installFolder + "/velkapc.conf", conf.dump());
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        Eval(page, QStringLiteral("location.href = '%1/popup'; true")
                       .arg(QString::fromStdString(OtherOrigin())));
        ASSERT_TRUE(WaitFor([&] {
            return page.url().host() == QStringLiteral("localhost") &&
                   page.title() == QStringLiteral("popup page");
        }));
        // Neither the page API nor the channel under it.
        EXPECT_EQ(Eval(page, QStringLiteral("JSON.stringify(window.report)")).toString(),
                  QStringLiteral(R"({"transport":false,"api":false,"stored":null})"));
        EXPECT_EQ(Eval(page, QStringLiteral("typeof qt")).toString(), QStringLiteral("undefined"));

        // Back on the portal, its document has the API again.
        Eval(page, QStringLiteral("location.href = '%1/VelkaV2/Velka'; true")
                       .arg(QString::fromStdString(portal.origin())));
        ASSERT_TRUE(WaitFor([&] {
            return page.url().host() == QStringLiteral("127.0.0.1") &&
                   Eval(page, QStringLiteral("typeof window.received === 'object'")).toBool();
        }));
    });
    EXPECT_TRUE(opened.empty());
}

// New-window requests do not say which frame made them: a portal page holding a frame of another
// origin cannot vouch for its requests, which would otherwise give that frame a window of the
// client to fill or to lead elsewhere.
TEST_F(PortalNavigationTest, FrameOfAnotherOriginGetsNoWindowOfTheClient) {
    const std::string open = portal.origin() + "/popup";
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        Eval(page, QStringLiteral("var f = document.createElement('iframe');"
                                  "f.src = %1; document.body.appendChild(f); true")
                       .arg(QString::fromStdString(
                           nlohmann::json(OtherOrigin() + "/frame/opener?open=" + open).dump())));
        ASSERT_TRUE(WaitFor([&] { return opened.size() == 1; }));
        QTest::qWait(300);
        EXPECT_TRUE(window.host().controller()->popups().empty());
    });
    EXPECT_EQ(opened, std::vector<std::string>{open});
    EXPECT_EQ(CountOccurrences(Log(), "WARN - 頁面含其他來源的頁框，新視窗不在用戶端開啟: " +
                                          portal.origin() + "\n"),
              1)
        << Log();
}

}  // namespace
}  // namespace velka
