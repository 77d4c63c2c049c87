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
#include "shell/InputGuard.h"
#include "shell/PageHost.h"
#include "shell/PageScripts.h"
#include "support/Logger.h"

namespace velka {

namespace {

std::string OriginOf(const QUrl& url) {
    return url
        .toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment | QUrl::StripTrailingSlash)
        .toStdString();
}

QWebEngineScript WebViewApi() {
    QWebEngineScript script;
    script.setName(QStringLiteral("velkapc-webview-api"));
    script.setSourceCode(WebViewApiScript());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

}  // namespace

WebViewController::WebViewController(QWebEngineProfile& profile, std::string portalTrustAnchor)
    : portalTrustAnchor_(std::move(portalTrustAnchor)),
      host_(std::make_unique<PageHost>()),
      channel_(std::make_unique<QWebChannel>()),
      page_(std::make_unique<QWebEnginePage>(&profile)),
      view_(std::make_unique<QWebEngineView>()),
      guard_(new InputGuard(view_.get())) {
    channel_->registerObject(QStringLiteral("velkaHost"), host_.get());
    page_->setWebChannel(channel_.get(), QWebEngineScript::MainWorld);
    page_->scripts().insert(WebViewApi());
    // Nothing but the main window: no pop-ups, no full screen, no screen capture.
    QWebEngineSettings* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    view_->setPage(page_.get());
    // The window's own menu replaces the engine's (which offers reload, view source, inspect).
    view_->setContextMenuPolicy(Qt::CustomContextMenu);

    connect(host_.get(), &PageHost::received, this, &WebViewController::Received);
    connect(page_.get(), &QWebEnginePage::loadFinished, this, &WebViewController::LoadFinished);
    connect(page_.get(), &QWebEnginePage::certificateError, this,
            &WebViewController::CertificateError);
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

void WebViewController::CertificateError(const QWebEngineCertificateError& error) {
    QWebEngineCertificateError decision = error;
    std::vector<std::string> chain;
    for (const QSslCertificate& cert : error.certificateChain()) {
        const QByteArray der = cert.toDer();
        chain.emplace_back(der.constData(), static_cast<size_t>(der.size()));
    }
    if (ChainsToTrustAnchor(chain, portalTrustAnchor_, error.url().host().toStdString())) {
        decision.acceptCertificate();
        return;
    }
    Logger::Error(L"拒絕不受信任的伺服器憑證: " + error.url().host().toStdWString() + L" (" +
                  error.description().toStdWString() + L")");
    decision.rejectCertificate();
}

}  // namespace velka
