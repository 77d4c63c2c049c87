/*
 * Builds one embedded browser: the view, its page, the web channel carrying the
 * window.chrome.webview object, and the input guard. It wires the page's signals to certificate
 * checks, client certificate choice, load completion and render process failure. Page messages
 * come from WebViewApi::received into Received, which passes each to the registered handler with a
 * DocumentSender tied to the sending document. Replies go through PostToDocument, which drops them
 * once that document has been replaced. Popups and the navigation policy take effect only after
 * KeepToPortal.
 */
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
#include <nlohmann/json.hpp>

#include "dialogs/ClientCertificateDialog.h"
#include "portal/PortalTrustAnchor.h"
#include "shell/ClientPage.h"
#include "shell/InputGuard.h"
#include "shell/PagePrinting.h"
#include "shell/PageScripts.h"
#include "shell/PopupWindows.h"
#include "shell/WebViewApi.h"
#include "support/Logger.h"

namespace velka {

namespace {

// The script runs at document creation in the main world of the main frame only, so subframes
// never get the API, and the page's own scripts share the world that calls it.
QWebEngineScript WebViewApiInjection(const std::string& portalOrigin) {
    QWebEngineScript script;
    script.setName(QStringLiteral("velkapc-webview-api"));
    script.setSourceCode(WebViewApiScript(portalOrigin));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

// The method a reply answers, for the log.
std::string ReplyMethod(const std::string& json) {
    // Parsing without exceptions yields a discarded value for malformed text. That value is not an
    // object, so a bad or method-less reply logs an empty name instead of throwing.
    const nlohmann::json reply = nlohmann::json::parse(json, nullptr, false);
    const auto method = reply.is_object() ? reply.find("method") : reply.end();
    return method != reply.end() && method->is_string() ? method->get<std::string>()
                                                        : std::string();
}

}  // namespace

// The browser as the bridge sees it while it serves one request of one document.
class DocumentSender : public BrowserView {
  public:
    // Each instance is made on the stack in Received for a single handler call.
    DocumentSender(WebViewController& controller, quint64 document)
        : controller_(controller), document_(document) {}

    // Replies are checked against the document captured when the request arrived. Navigate and
    // ExecuteScript act on whatever the page shows now.
    void PostWebMessageAsJson(const std::string& json) override {
        controller_.PostToDocument(json, document_);
    }
    bool Navigate(const std::string& url) override { return controller_.Navigate(url); }
    void ExecuteScript(const std::string& script) override { controller_.ExecuteScript(script); }

  private:
    WebViewController& controller_;
    quint64 document_;
};

void AnswerCertificateError(const QWebEngineCertificateError& error,
                            const std::string& portalTrustAnchor) {
    // The signal hands over a const reference, so the accept or reject call is made on a copy.
    QWebEngineCertificateError decision = error;
    std::vector<std::string> chain;
    // The DER bytes of each certificate are collected in the order the engine lists them.
    for (const QSslCertificate& cert : error.certificateChain()) {
        const QByteArray der = cert.toDer();
        chain.emplace_back(der.constData(), static_cast<size_t>(der.size()));
    }
    // Acceptance needs the chain to lead to the anchor and to name this host. Every other case is
    // logged and rejected.
    if (ChainsToTrustAnchor(chain, portalTrustAnchor, error.url().host().toStdString())) {
        decision.acceptCertificate();
        return;
    }
    Logger::Error("拒絕不受信任的伺服器憑證: " + error.url().host().toStdString() + " (" +
                  error.description().toStdString() + ")");
    decision.rejectCertificate();
}

// Members initialise in declaration order: page_ uses policy_, and guard_ uses view_, and both are
// declared earlier.
WebViewController::WebViewController(QWebEngineProfile& profile, std::string portalTrustAnchor,
                                     const NavigationPolicy& policy)
    : portalTrustAnchor_(std::move(portalTrustAnchor)),
      profile_(profile),
      policy_(std::make_shared<const NavigationPolicy>(policy)),
      api_(std::make_unique<WebViewApi>()),
      channel_(std::make_unique<QWebChannel>()),
      page_(std::make_unique<ClientPage>(profile, policy_)),
      view_(std::make_unique<QWebEngineView>()),
      guard_(new InputGuard(view_.get())) {
    channel_->registerObject(QString::fromLatin1(WebViewApi::kChannelName), api_.get());
    page_->setWebChannel(channel_.get(), QWebEngineScript::MainWorld);
    // The injected script is built for the policy's portal origin.
    page_->scripts().insert(WebViewApiInjection(policy_->portalOrigin()));
    // New windows only where RouteNewWindows sends them; no full screen, no screen capture.
    QWebEngineSettings* settings = page_->settings();
    // Window opening is left on so that the page's new-window requests reach the routing set up by
    // KeepToPortal.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    view_->setPage(page_.get());
    // The window's own menu replaces the engine's (which offers reload, view source, inspect).
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    EnablePrinting(*view_);

    connect(api_.get(), &WebViewApi::received, this, &WebViewController::Received);
    connect(page_.get(), &QWebEnginePage::loadFinished, this, &WebViewController::LoadFinished);
    connect(page_.get(), &QWebEnginePage::certificateError, this,
            [this](const QWebEngineCertificateError& error) {
                AnswerCertificateError(error, portalTrustAnchor_);
            });
    connect(page_.get(), &QWebEnginePage::selectClientCertificate, this,
            &WebViewController::SelectClientCertificate);
    connect(page_.get(), &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                // A normal render process end never calls the handler. The call is queued with
                // this as context, so it is dropped if the controller is destroyed first.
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
    // The offered rows are built index for index from certificates, so the dialog's Chosen index
    // maps straight back into that list.
    for (const QSslCertificate& certificate : certificates) {
        offered.push_back({certificate.subjectDisplayName(), certificate.issuerDisplayName(),
                           certificate.effectiveDate().toUTC().toString(Qt::ISODate),
                           certificate.expiryDate().toUTC().toString(Qt::ISODate)});
    }
    // The host is shown and logged without user info or path.
    const QString host = selection.host().toString(QUrl::RemoveUserInfo | QUrl::RemovePath);
    Logger::Info("網站要求用戶端憑證: " + host.toStdString());
    // The window may close while the dialog runs and take the dialog with it.
    const QPointer<ClientCertificateDialog> dialog =
        new ClientCertificateDialog(view_.get(), host, offered);
    // exec runs a nested event loop, during which the window and the dialog may be destroyed.
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // A destroyed dialog leaves the QPointer null, which yields -1 and so selectNone.
    const int chosen = dialog && accepted ? dialog->Chosen() : -1;
    // Deleting through a null pointer does nothing, so this also covers a dialog that went with
    // the window.
    delete dialog.data();
    // The index is checked against the list. For example, Chosen 2 with two certificates falls to
    // selectNone.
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

QWebEnginePage& WebViewController::page() {
    return *page_;
}

void WebViewController::PostWebMessageAsJson(const std::string& json) {
    // This goes to whatever document the channel serves now, with no document check.
    emit api_->message(QString::fromStdString(json));
}

void WebViewController::PostToDocument(const std::string& json, quint64 document) {
    // Document identities are compared. A reply for document 5 while the page shows 6 is logged
    // and dropped.
    if (document != page_->document()) {
        // What the request's document was given must not reach the one that replaced it.
        Logger::Write("發出請求的頁面已離開，不送出回覆: " + ReplyMethod(json), LogLevel::Warn);
        return;
    }
    PostWebMessageAsJson(json);
}

bool WebViewController::Navigate(const std::string& url) {
    // Strict parsing turns malformed text into an invalid URL. Invalid and relative addresses such
    // as "/home" return false without loading anything.
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid() || address.isRelative()) {
        return false;
    }
    page_->load(address);
    return true;
}

void WebViewController::ExecuteScript(const std::string& script) {
    page_->runJavaScript(QString::fromStdString(script));
}

void WebViewController::DisableZoomControl() {
    // Zoom is reset to 100% first, then the guard blocks further zoom input.
    page_->setZoomFactor(1.0);
    guard_->SetBlockZoom(true);
}

void WebViewController::BlockDeveloperToolsKey() {
    guard_->SetBlockF12(true);
}

void WebViewController::OnWebMessage(WebMessageHandler handler) {
    // This replaces any earlier handler. An empty one makes Received ignore every message.
    webMessage_ = std::move(handler);
}

void WebViewController::OnNavigationCompleted(std::function<void()> handler) {
    navigationCompleted_ = std::move(handler);
}

void WebViewController::OnProcessFailed(std::function<void()> handler) {
    processFailed_ = std::move(handler);
}

void WebViewController::KeepToPortal(QWidget& mainWindow,
                                     std::function<void(const std::string& url)> openExternally) {
    // The page gets openExternally before it is moved into PopupWindows below. Swapping these two
    // steps would hand the page a moved-from function.
    page_->KeepToPolicy(openExternally);
    popups_ = std::make_unique<PopupWindows>(
        mainWindow, profile_,
        [anchor = portalTrustAnchor_](const QWebEngineCertificateError& error) {
            AnswerCertificateError(error, anchor);
        },
        policy_, std::move(openExternally));
    popups_->Serve(*page_);
}

std::vector<PopupWindow*> WebViewController::popups() const {
    // The list is empty until KeepToPortal has created the popups.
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
    // The sender is the main frame's document; take its origin and identity now, before another
    // navigation could replace it.
    WebMessage message{isString, isString ? text.toStdString() : std::string(),
                       OriginOf(page_->url())};
    const quint64 document = page_->document();
    // Requests are served in the order they came: none overtakes one still waiting for its turn.
    if (waitingForTurn_ == 0) {
        DocumentSender sender(*this, document);
        if (webMessage_(message, sender, MessageTurn::InDelivery)) {
            return;
        }
    }
    // The request may open dialogs or close the window: run it outside the channel's delivery.
    ++waitingForTurn_;
    // The call is queued with this as context, so it is dropped if the controller is destroyed
    // before the turn comes.
    QMetaObject::invokeMethod(
        this,
        [this, message = std::move(message), document] {
            // Before the request runs: a window it closes is gone once it returns.
            --waitingForTurn_;
            // The handler is checked again because it may have been replaced or cleared while the
            // call was queued.
            if (webMessage_) {
                DocumentSender sender(*this, document);
                webMessage_(message, sender, MessageTurn::OwnTurn);
            }
        },
        Qt::QueuedConnection);
}

void WebViewController::LoadFinished() {
    // The navigation handler runs before the API probe is started.
    if (navigationCompleted_) {
        navigationCompleted_();
    }
    // A document that replaced itself (document.open and the like) may have lost the API.
    QPointer<QWebEnginePage> page = page_.get();
    // The probe's result arrives later. The QPointer makes the callback do nothing if the page is
    // gone by then, and the script is injected again only when the probe reports the API missing.
    page_->runJavaScript(QString::fromLatin1(kWebViewApiProbe),
                         [page, origin = policy_->portalOrigin()](const QVariant& present) {
                             if (page && !present.toBool()) {
                                 page->runJavaScript(WebViewApiScript(origin));
                             }
                         });
}

}  // namespace velka
