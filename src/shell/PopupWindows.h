#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/ClientPage.h"
#include "shell/WindowList.h"

class QWebEngineCertificateError;
class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace velka {

class PopupWindows;

// A window that a portal page opened (window.open, a link or form with a target): the portal's
// pages in the client's profile, so with its cookies and storage, and with the main browser's
// guards, but without the page API: the bridge never hears from it. Its title is the page's;
// the user and the page (window.close) may close it.
class PopupWindow : public QWidget {
    Q_OBJECT

  public:
    PopupWindow(QWidget& mainWindow, QWebEngineProfile& profile, PopupWindows& windows);
    ~PopupWindow() override;

    QWebEnginePage& page() { return *page_; }
    QWebEngineView& view() { return *view_; }

  private:
    std::unique_ptr<ClientPage> page_;
    std::unique_ptr<QWebEngineView> view_;
};

// Where the new-window requests of the client's pages go: the portal's request for a portal
// address (or for an empty window it fills itself) opens a PopupWindow; any other http(s)
// address opens in the user's default browser and nowhere in the client; anything else is
// dropped. A request counts as the portal's only when the page that made it can vouch that no
// frame of another origin could have (ClientPage::SpeaksForThePortal). Owns the popups and
// closes them when it goes.
class PopupWindows {
  public:
    using ExternalOpener = std::function<void(const std::string& url)>;
    // Accepts or refuses a server certificate that the engine refused, as the main page does.
    using CertificateErrorAnswer = std::function<void(const QWebEngineCertificateError& error)>;

    PopupWindows(QWidget& mainWindow, QWebEngineProfile& profile,
                 CertificateErrorAnswer answerCertificateError,
                 std::shared_ptr<const NavigationPolicy> policy, ExternalOpener openExternally);
    ~PopupWindows();
    PopupWindows(const PopupWindows&) = delete;
    PopupWindows& operator=(const PopupWindows&) = delete;

    // Routes one request of the page.
    void Route(QWebEngineNewWindowRequest& request, const ClientPage& requester);

    // Makes a page take its new-window requests here.
    void Serve(ClientPage& page);

    const CertificateErrorAnswer& answerCertificateError() const { return answerCertificateError_; }
    const std::shared_ptr<const NavigationPolicy>& policy() const { return policy_; }

    // The popups still open, oldest first.
    std::vector<PopupWindow*> open() const;
    void CloseAll();

  private:
    QWidget& mainWindow_;
    QWebEngineProfile& profile_;
    CertificateErrorAnswer answerCertificateError_;
    std::shared_ptr<const NavigationPolicy> policy_;
    ExternalOpener openExternally_;
    WindowList<PopupWindow> popups_;
};

}  // namespace velka
