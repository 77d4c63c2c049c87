#include "shell/WebViewController.h"

#include <QPointer>
#include <QSslCertificate>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineClientCertificateSelection>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "dialogs/ClientCertificateDlg.h"
#include "portal/PortalTrustAnchor.h"
#include "settings/HttpsOrigin.h"
#include "shell/InputGuard.h"
#include "shell/PageHost.h"
#include "shell/PagePrinting.h"
#include "shell/PageScripts.h"
#include "shell/PopupWindows.h"
#include "support/Logger.h"

namespace velka {

namespace {

QWebEngineScript WebViewApi() {
    QWebEngineScript script;
    script.setName(QStringLiteral("velkapc-webview-api"));
    script.setSourceCode(WebViewApiScript());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

// The portal's page. Its console may carry anything the page handles, passwords included, and
// the engine would print it on the standard error stream: it goes nowhere.
class PortalPage : public QWebEnginePage {
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                  const QString&) override {}
};

}  // namespace

std::string OriginOf(const QUrl& url) {
    // EncodeUnicode gives an international host in its ASCII form, as the settings hold it.
    return url
        .toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment | QUrl::StripTrailingSlash | QUrl::EncodeUnicode)
        .toStdString();
}

void AnswerCertificateError(const QWebEngineCertificateError& error,
                            const std::string& portalTrustAnchor) {
    QWebEngineCertificateError decision = error;
    std::vector<std::string> chain;
    for (const QSslCertificate& cert : error.certificateChain()) {
        const QByteArray der = cert.toDer();
        chain.emplace_back(der.constData(), static_cast<size_t>(der.size()));
    }
    if (ChainsToTrustAnchor(chain, portalTrustAnchor, error.url().host().toStdString())) {
        decision.acceptCertificate();
        return;
    }
    Logger::Error(L"拒絕不受信任的伺服器憑證: " + error.url().host().toStdWString() + L" (" +
                  error.description().toStdWString() + L")");
    decision.rejectCertificate();
}

WebViewController::WebViewController(QWebEngineProfile& profile, std::string portalTrustAnchor)
    : portalTrustAnchor_(std::move(portalTrustAnchor)),
      profile_(profile),
      host_(std::make_unique<PageHost>()),
      channel_(std::make_unique<QWebChannel>()),
      page_(std::make_unique<PortalPage>(&profile)),
      view_(std::make_unique<QWebEngineView>()),
      guard_(new InputGuard(view_.get())) {
    channel_->registerObject(QStringLiteral("velkaHost"), host_.get());
    page_->setWebChannel(channel_.get(), QWebEngineScript::MainWorld);
    page_->scripts().insert(WebViewApi());
    // New windows only where RouteNewWindows sends them; no full screen, no screen capture.
    QWebEngineSettings* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    view_->setPage(page_.get());
    // The window's own menu replaces the engine's (which offers reload, view source, inspect).
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    EnablePrinting(*view_);

    connect(host_.get(), &PageHost::received, this, &WebViewController::Received);
    connect(page_.get(), &QWebEnginePage::loadFinished, this, &WebViewController::LoadFinished);
    connect(page_.get(), &QWebEnginePage::certificateError, this,
            [this](const QWebEngineCertificateError& error) {
                AnswerCertificateError(error, portalTrustAnchor_);
            });
    connect(page_.get(), &QWebEnginePage::selectClientCertificate, this,
            &WebViewController::SelectClientCertificate);
    connect(page_.get(), &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                if (status != QWebEnginePage::NormalTerminationStatus && processFailed_) {
                    // The handler closes this browser: let the page finish its signal first.
                    QMetaObject::invokeMethod(
                        this, [this] { processFailed_(); }, Qt::QueuedConnection);
                }
            });
}

void WebViewController::SelectClientCertificate(QWebEngineClientCertificateSelection selection) {
    const QList<QSslCertificate> certificates = selection.certificates();
    QList<OfferedCertificate> offered;
    for (const QSslCertificate& certificate : certificates) {
        offered.push_back({certificate.subjectDisplayName(), certificate.issuerDisplayName(),
                           certificate.effectiveDate().toUTC().toString(Qt::ISODate),
                           certificate.expiryDate().toUTC().toString(Qt::ISODate)});
    }
    const QString host = selection.host().toString(QUrl::RemoveUserInfo | QUrl::RemovePath);
    Logger::Info(L"網站要求用戶端憑證: " + host.toStdWString());
    // The window may close while the dialog runs and take the dialog with it.
    const QPointer<ClientCertificateDlg> dialog =
        new ClientCertificateDlg(view_.get(), host, offered);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    const int chosen = dialog && accepted ? dialog->Chosen() : -1;
    delete dialog.data();
    if (chosen >= 0 && chosen < certificates.size()) {
        selection.select(certificates[chosen]);
    } else {
        selection.selectNone();
    }
}

WebViewController::~WebViewController() {
    popups_.reset();
    // The view shows the page and the page uses the channel: take them down in that order.
    view_.reset();
    page_.reset();
    channel_.reset();
}

void WebViewController::PostWebMessageAsJson(const std::wstring& json) {
    emit host_->message(QString::fromStdWString(json));
}

bool WebViewController::Navigate(const std::wstring& url) {
    const QUrl address(QString::fromStdWString(url), QUrl::StrictMode);
    if (!address.isValid() || address.isRelative()) {
        return false;
    }
    page_->load(address);
    return true;
}

void WebViewController::ExecuteScript(const std::wstring& script) {
    page_->runJavaScript(QString::fromStdWString(script));
}

void WebViewController::DisableZoomControl() {
    page_->setZoomFactor(1.0);
    guard_->SetBlockZoom(true);
}

void WebViewController::BlockDeveloperToolsKey() {
    guard_->SetBlockF12(true);
}

void WebViewController::OnWebMessage(std::function<void(const WebMessage&)> handler) {
    webMessage_ = std::move(handler);
}

void WebViewController::OnNavigationCompleted(std::function<void()> handler) {
    navigationCompleted_ = std::move(handler);
}

void WebViewController::OnProcessFailed(std::function<void()> handler) {
    processFailed_ = std::move(handler);
}

void WebViewController::RouteNewWindows(
    QWidget& mainWindow, const std::string& portalOrigin,
    std::function<void(const std::string& url)> openExternally) {
    const std::optional<std::string> portal = CanonicalHttpsOrigin(portalOrigin);
    auto isPortal = [portal](const QUrl& url) {
        return portal.has_value() && CanonicalHttpsOrigin(OriginOf(url)) == portal;
    };
    popups_ = std::make_unique<PopupWindows>(mainWindow, profile_, portalTrustAnchor_, isPortal,
                                             std::move(openExternally));
    popups_->Serve(*page_);
}

std::vector<PopupWindow*> WebViewController::popups() const {
    return popups_ ? popups_->open() : std::vector<PopupWindow*>();
}

void WebViewController::ClosePopups() {
    if (popups_) {
        popups_->CloseAll();
    }
}

void WebViewController::Received(const QString& text, bool isString) {
    if (!webMessage_) {
        return;
    }
    // The sender is the main frame's document; take its origin now, before another navigation
    // could replace it.
    WebMessage message{isString, isString ? text.toStdString() : std::string(),
                       OriginOf(page_->url())};
    // The request may open dialogs or close the window: run it outside the channel's delivery.
    QMetaObject::invokeMethod(
        this,
        [this, message = std::move(message)] {
            if (webMessage_) {
                webMessage_(message);
            }
        },
        Qt::QueuedConnection);
}

void WebViewController::LoadFinished() {
    if (navigationCompleted_) {
        navigationCompleted_();
    }
    // A document that replaced itself (document.open and the like) may have lost the API.
    QPointer<QWebEnginePage> page = page_.get();
    page_->runJavaScript(QString::fromLatin1(kWebViewApiProbe), [page](const QVariant& present) {
        if (page && !present.toBool()) {
            page->runJavaScript(WebViewApiScript());
        }
    });
}

}  // namespace velka
