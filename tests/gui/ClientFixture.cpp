/*
 * Builds a client installation in a temporary home and runs the real main window against it. The
 * constructor writes the local portal's CA as both trust anchors, plus a velkapc.conf naming that
 * portal. Run loads those settings, wires the portal start services with test hooks and hands the
 * open window to a driver. The remaining helpers wait for the browser page and feed real mouse and
 * key input into it. LoadedPage comes first, since the input helpers use the controller that it
 * waits for.
 */
#include "ClientFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "certstore/UserCertificateStores.h"
#include "portal/PortalStartQueries.h"
#include "shell/BrowserHost.h"
#include "shell/PortalStartServices.h"
#include "shell/WebViewController.h"

namespace velka::test {

ClientFixture::ClientFixture()
    : installFolder(home / "install"),
      stores(std::make_unique<UserCertificateStores>(home / ".velkapc/certstore")) {
    std::filesystem::create_directory(installFolder);
    WriteFileBytes(installFolder + "/portal-ca.pem", portal.caPem());
    // The update trust anchor is the portal's CA as well.
    WriteFileBytes(installFolder + "/update-ca.pem", portal.caPem());
    // The two anchors are named by file name only, matching the files just written into the
    // install folder.
    const nlohmann::json conf = {
        {"portalOrigin", portal.origin()},
        {"businessNo", kBusinessNo},
        {"hashKey1", kHashKey1},
        {"hashKey2", kHashKey2},
        {"updateTrustAnchor", "update-ca.pem"},
        {"portalTrustAnchor", "portal-ca.pem"},
    };
    WriteFileBytes(installFolder + "/velkapc.conf", conf.dump());
}

WindowEndReport ClientFixture::Run(const std::function<void(MainWindow&)>& driver) {
    const DeploymentSettings settings = LoadDeploymentSettings(installFolder);
    // As the application does: the portal's network work starts with the settings.
    const auto queries = std::make_shared<PortalStartQueries>(settings);
    return Application::RunMainWindow(
        [&](UserInterface& ui) {
            StartServices services = PortalStartServices(settings, *stores, ui, queries);
            // No velkapc-certs beside the test program: a test that needs the token's
            // registration starts the real tool itself.
            services.startTokenRegistration = nullptr;
            // Wraps the real callback, captured by value before it is replaced, so that the real
            // forgetting still runs and passwordsForgotten counts each call.
            services.forgetStoredPassword =
                [this, forget = services.forgetStoredPassword](PortalSession& session) {
                    forget(session);
                    ++passwordsForgotten;
                };
            // adjust runs last, so a test can override anything set above, including the emptied
            // token registration, as ClientCertificateTest does.
            if (adjust) {
                adjust(services);
            }
            return services;
        },
        [&driver](MainWindow& window) {
            driver(window);
            // The driver may have closed the window already; only a window still visible is closed
            // here.
            if (window.isVisible()) {
                window.CloseMainWindow();
            }
        });
}

QWebEnginePage& ClientFixture::LoadedPage(MainWindow& window) {
    // The controller is created some time after the window starts, so it is waited for before the
    // page is taken from it.
    EXPECT_TRUE(WaitFor([&] { return window.host().controller() != nullptr; }));
    QWebEnginePage& page = window.host().controller()->page();
    // window.received is defined by the page's script, so its presence shows the page has loaded
    // with its API.
    EXPECT_TRUE(WaitFor([&] {
        return Eval(page, QStringLiteral("typeof window.received === 'object'")).toBool();
    }));
    return page;
}

QWidget& ClientFixture::BrowserInput(MainWindow& window) {
    QWebEngineView& view = window.host().controller()->view();
    // The engine's focus proxy takes input when there is one; otherwise the view itself does.
    return view.focusProxy() != nullptr ? *view.focusProxy() : view;
}

void ClientFixture::ClickIntoField(MainWindow& window, QWebEnginePage& page) {
    // Reads the field's bounding box in page coordinates as JSON; its centre is the click point,
    // e.g. x 10, width 200, y 40, height 20 gives (110, 50).
    const QJsonObject box =
        QJsonDocument::fromJson(
            Eval(page, QStringLiteral("JSON.stringify(document.getElementById('field')"
                                      ".getBoundingClientRect())"))
                .toString()
                .toUtf8())
            .object();
    const QPointF centre(
        box[QStringLiteral("x")].toDouble() + box[QStringLiteral("width")].toDouble() / 2,
        box[QStringLiteral("y")].toDouble() + box[QStringLiteral("height")].toDouble() / 2);
    const QWebEngineView& view = window.host().controller()->view();
    // The point is mapped from view to window coordinates because the click goes to the window's
    // native handle, as a user's click would.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      view.mapTo(&window, centre.toPoint()));
    EXPECT_TRUE(WaitFor([&] {
        return Eval(page, QStringLiteral("document.hasFocus() && "
                                         "document.activeElement.id === 'field'"))
            .toBool();
    }));
    // The engine takes keys only once the focus has settled in it, a little after the page
    // has it: type until the page has a key.
    EXPECT_TRUE(WaitFor([&] {
        // Each try types one x and gives the page 500 ms to record it; the outer wait repeats
        // until one arrives, so several x may reach the field.
        QTest::keyClick(window.windowHandle(), Qt::Key_X);
        return WaitFor(
            [&] { return Eval(page, QStringLiteral("window.keys.includes('x')")).toBool(); }, 500);
    }));
}

}  // namespace velka::test
