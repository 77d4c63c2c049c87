#include "ClientFixture.h"

#include <QWebEnginePage>
#include <QWebEngineView>

#include "shell/BrowserHost.h"
#include "shell/WebViewController.h"
#include "support/TextEncoding.h"
#include "update/LocalVersion.h"

namespace velka::test {

ClientFixture::ClientFixture() : anchorPath(home / "portal-ca.pem") {
    WriteFileBytes(anchorPath, portal.caPem());
    readLocalVersion = [] { SetLocalVersionText(L"1.0.2.1"); };
}

StartServices ClientFixture::Services(UserInterface&) {
    StartServices services;
    services.portalOrigin = portal.origin();
    services.portalTrustAnchor = anchorPath;
    const std::wstring base = Utf8ToWide(portal.origin()) + L"/VelkaV2";
    services.portalBaseAddress = [base] { return base; };
    services.checkPortalConnection = [this](const std::wstring&) { return portalReachable; };
    services.readLocalVersion = [this] { readLocalVersion(); };
    services.checkAndUpdate = [] { return false; };
    services.navigateToPortalEntry = [base](BrowserView& view) {
        return view.Navigate(base + L"/Velka?openerOrigin=&BusinessNo=12345678");
    };
    services.forgetStoredPassword = [this] { ++passwordsForgotten; };
    return services;
}

void ClientFixture::Run(const std::function<void(CEdgeBrowserAppDlg&)>& driver) {
    CEdgeBrowserAppApp::RunMainWindow([this](UserInterface& ui) { return Services(ui); },
                                      [&driver](CEdgeBrowserAppDlg& window) {
                                          driver(window);
                                          if (window.isVisible()) {
                                              window.CloseMainWindow();
                                          }
                                      });
}

QWebEnginePage& ClientFixture::LoadedPage(CEdgeBrowserAppDlg& window) {
    EXPECT_TRUE(WaitFor([&] { return window.host().controller() != nullptr; }));
    QWebEnginePage& page = window.host().controller()->page();
    EXPECT_TRUE(WaitFor([&] {
        return Eval(page, QStringLiteral("typeof window.received === 'object'")).toBool();
    }));
    return page;
}

QWidget& ClientFixture::BrowserInput(CEdgeBrowserAppDlg& window) {
    QWebEngineView& view = window.host().controller()->view();
    return view.focusProxy() != nullptr ? *view.focusProxy() : view;
}

}  // namespace velka::test
