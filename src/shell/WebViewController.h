#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/BrowserView.h"

class QUrl;
class QWebChannel;
class QWebEngineCertificateError;
class QWebEngineClientCertificateSelection;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace velka {

class InputGuard;
class PageHost;
class PopupWindow;
class PopupWindows;

// Accepts a refused server certificate whose chain leads to the portal's trust anchor (a PEM
// file, may be empty) and names the host; refuses and logs every other.
void AnswerCertificateError(const QWebEngineCertificateError& error,
                            const std::string& portalTrustAnchor);

// The origin of an address as the bridge compares it ("https://host[:port]", host in ASCII).
std::string OriginOf(const QUrl& url);

// One embedded browser: the view, its page with the window.chrome.webview API, and the guards
// the start sequence switches on. It is the browser the bridge posts its replies to.
class WebViewController : public QObject, public BrowserView {
    Q_OBJECT

  public:
    // portalTrustAnchor: PEM file whose chain a refused server certificate may still lead to.
    WebViewController(QWebEngineProfile& profile, std::string portalTrustAnchor);
    ~WebViewController() override;

    QWebEngineView& view() { return *view_; }
    QWebEnginePage& page() { return *page_; }

    void PostWebMessageAsJson(const std::wstring& json) override;
    bool Navigate(const std::wstring& url) override;
    void ExecuteScript(const std::wstring& script) override;

    void DisableZoomControl();
    void BlockDeveloperToolsKey();
    // Each page message, with the origin of the document that was showing when it arrived.
    void OnWebMessage(std::function<void(const WebMessage&)> handler);
    // After every completed navigation, successful or not.
    void OnNavigationCompleted(std::function<void()> handler);
    // When the page's render process ends abnormally; called after the signal has returned.
    void OnProcessFailed(std::function<void()> handler);
    // From now on the page's new-window requests open portal pages in popups of the main
    // window and other web addresses through openExternally (the user's default browser).
    void RouteNewWindows(QWidget& mainWindow, const std::string& portalOrigin,
                         std::function<void(const std::string& url)> openExternally);
    // The popups the page opened that are still open, oldest first.
    std::vector<PopupWindow*> popups() const;
    void ClosePopups();

  private:
    void Received(const QString& text, bool isString);
    void LoadFinished();
    void SelectClientCertificate(QWebEngineClientCertificateSelection selection);

    std::string portalTrustAnchor_;
    QWebEngineProfile& profile_;
    std::unique_ptr<PageHost> host_;
    std::unique_ptr<QWebChannel> channel_;
    std::unique_ptr<QWebEnginePage> page_;
    std::unique_ptr<QWebEngineView> view_;
    InputGuard* guard_;  // owned by the view
    std::unique_ptr<PopupWindows> popups_;
    std::function<void(const WebMessage&)> webMessage_;
    std::function<void()> navigationCompleted_;
    std::function<void()> processFailed_;
};

}  // namespace velka
