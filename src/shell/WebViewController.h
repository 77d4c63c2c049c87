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

class ClientPage;
class InputGuard;
class NavigationPolicy;
class PopupWindow;
class PopupWindows;
class WebViewApi;

// Accepts a refused server certificate whose chain leads to the portal's trust anchor (a PEM
// file, may be empty) and names the host; refuses and logs every other.
void AnswerCertificateError(const QWebEngineCertificateError& error,
                            const std::string& portalTrustAnchor);

// One embedded browser: the view, its page with the window.chrome.webview API in the portal's
// documents, and the guards the start sequence switches on.
class WebViewController : public QObject, public BrowserView {
    Q_OBJECT

  public:
    // portalTrustAnchor: PEM file whose chain a refused server certificate may still lead to.
    // The policy names the portal, whose documents alone get the page API, and the other
    // origins the window may show once KeepToPortal has been called.
    WebViewController(QWebEngineProfile& profile, std::string portalTrustAnchor,
                      const NavigationPolicy& policy);
    ~WebViewController() override;

    QWebEngineView& view() { return *view_; }
    QWebEnginePage& page();

    // To the document shown now.
    void PostWebMessageAsJson(const std::string& json) override;
    bool Navigate(const std::string& url) override;
    void ExecuteScript(const std::string& script) override;

    void DisableZoomControl();
    void BlockDeveloperToolsKey();
    // Each page message, with the origin of the document that was showing when it arrived, and
    // the browser to answer it through: its replies reach that document only, and are dropped
    // with a log line once the page has moved on to another. The handler gets the message first
    // inside the channel's delivery; when it returns false, once more on a turn of its own.
    using WebMessageHandler =
        std::function<bool(const WebMessage&, BrowserView& sender, MessageTurn)>;
    void OnWebMessage(WebMessageHandler handler);
    // After every completed navigation, successful or not.
    void OnNavigationCompleted(std::function<void()> handler);
    // When the page's render process ends abnormally; called after the signal has returned.
    void OnProcessFailed(std::function<void()> handler);
    // From now on the page stays on the policy's origins: a navigation of its main frame to any
    // other leaves it as it is and goes to openExternally (the user's default browser) when it
    // is a web address. Its new-window requests open portal pages in popups of the main window
    // when the portal asked for them, and web addresses otherwise through openExternally.
    void KeepToPortal(QWidget& mainWindow,
                      std::function<void(const std::string& url)> openExternally);
    // The popups the page opened that are still open, oldest first.
    std::vector<PopupWindow*> popups() const;
    void ClosePopups();

  private:
    friend class DocumentSender;
    // Posts to the page when it still shows the document given, else logs the drop.
    void PostToDocument(const std::string& json, quint64 document);
    void Received(const QString& text, bool isString);
    void LoadFinished();
    void SelectClientCertificate(QWebEngineClientCertificateSelection selection);

    std::string portalTrustAnchor_;
    QWebEngineProfile& profile_;
    std::shared_ptr<const NavigationPolicy> policy_;
    std::unique_ptr<WebViewApi> api_;
    std::unique_ptr<QWebChannel> channel_;
    std::unique_ptr<ClientPage> page_;
    std::unique_ptr<QWebEngineView> view_;
    InputGuard* guard_;  // owned by the view
    std::unique_ptr<PopupWindows> popups_;
    WebMessageHandler webMessage_;
    int waitingForTurn_ = 0;  // page messages handed to a turn of their own, not yet begun
    std::function<void()> navigationCompleted_;
    std::function<void()> processFailed_;
};

}  // namespace velka
