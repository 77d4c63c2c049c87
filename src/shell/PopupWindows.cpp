/*
 * Opens the windows that client pages ask for. Serve connects a page's new-window requests to
 * Route, which either builds a PopupWindow and hands it the request, sends an http(s) address to
 * the default browser, or drops the request. Each PopupWindow builds its own ClientPage with the
 * shared policy and answers certificate errors with the shared answer. It serves its own requests
 * through the same PopupWindows, so a popup's popups follow the same rules.
 */
#include "shell/PopupWindows.h"

#include <QMenu>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "shell/BrowserSurface.h"
#include "shell/ClientPage.h"
#include "shell/InputGuard.h"
#include "shell/PagePrinting.h"
#include "support/Logger.h"

namespace velka {

namespace {

constexpr QSize kDefaultPopupSize(800, 600);

// An empty URL and about:blank both mean a window the opener fills itself, and Route treats it
// like a portal address.
bool IsBlank(const QUrl& url) {
    return url.isEmpty() || url.toString() == QStringLiteral("about:blank");
}

}  // namespace

PopupWindow::PopupWindow(QWidget& mainWindow, QWebEngineProfile& profile, PopupWindows& windows)
    : QWidget(&mainWindow, Qt::Window),
      page_(std::make_unique<ClientPage>(profile, windows.policy())),
      view_(std::make_unique<QWebEngineView>()) {
    // A child of the main window, so that its modal run does not block this window's input.
    setAttribute(Qt::WA_DeleteOnClose);
    PrepareBrowserSurface(*this);
    QWebEngineSettings* settings = page_->settings();
    // A popup may open further windows too, and those requests reach Route through the Serve call
    // below.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    view_->setPage(page_.get());
    auto* guard = new InputGuard(view_.get());
    guard->SetBlockF12(true);
    guard->SetBlockZoom(true);
    EnablePrinting(*view_);
    windows.Serve(*page_);

    // The window's own menu replaces the engine's, as in the main window: editing only.
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Only the page's editing actions are shown. The menu runs modally and is destroyed when exec
    // returns.
    connect(view_.get(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        for (auto action :
             {QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut, QWebEnginePage::Copy,
              QWebEnginePage::Paste, QWebEnginePage::SelectAll}) {
            menu.addAction(page_->action(action));
        }
        menu.exec(view_->mapToGlobal(at));
    });
    connect(page_.get(), &QWebEnginePage::titleChanged, this, &QWidget::setWindowTitle);
    connect(page_.get(), &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
    connect(page_.get(), &QWebEnginePage::certificateError, this, windows.answerCertificateError());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_.get());
    // This is the default size; Route resizes the popup afterwards when the request carried a
    // geometry.
    resize(kDefaultPopupSize);
}

PopupWindow::~PopupWindow() {
    // The view shows the page: it goes first.
    view_.reset();
    page_.reset();
}

PopupWindows::PopupWindows(QWidget& mainWindow, QWebEngineProfile& profile,
                           CertificateErrorAnswer answerCertificateError,
                           std::shared_ptr<const NavigationPolicy> policy,
                           ExternalOpener openExternally)
    : mainWindow_(mainWindow),
      profile_(profile),
      answerCertificateError_(std::move(answerCertificateError)),
      policy_(std::move(policy)),
      openExternally_(std::move(openExternally)) {}

PopupWindows::~PopupWindows() = default;

void PopupWindows::Serve(ClientPage& page) {
    // The page is the connection's context, so the connection goes with the page and Route is
    // never called for a page that has been destroyed.
    QObject::connect(&page, &QWebEnginePage::newWindowRequested, &page,
                     [this, &page](QWebEngineNewWindowRequest& request) { Route(request, page); });
}

void PopupWindows::Route(QWebEngineNewWindowRequest& request, const ClientPage& requester) {
    const QUrl url = request.requestedUrl();
    const bool forThePortal = IsBlank(url) || policy_->IsPortal(url);
    // Both checks are needed: a portal URL alone is not enough when the requester cannot vouch
    // that no frame of another origin made the request.
    if (forThePortal && requester.SpeaksForThePortal()) {
        auto* popup = new PopupWindow(mainWindow_, profile_, *this);
        const QRect geometry = request.requestedGeometry();
        // A zero width or height means no geometry was requested, and the popup then keeps 800 by
        // 600.
        if (geometry.width() > 0 && geometry.height() > 0) {
            popup->resize(geometry.size());
        }
        // Tracked in popups_ so that open() and CloseAll reach it.
        popups_.Add(popup);
        request.openIn(&popup->page());
        popup->show();
        return;
    }
    if (forThePortal && policy_->IsPortal(requester.url())) {
        // The portal's page holds a frame of another origin, which may be the one asking: a
        // window of the client would be its to fill or to lead elsewhere.
        Logger::Write("頁面含其他來源的頁框，新視窗不在用戶端開啟: " +
                          (IsBlank(url) ? std::string("about:blank") : LoggedAddress(url)),
                      LogLevel::Warn);
    }
    // A portal request that could not be vouched for also lands here, so an http(s) portal address
    // then opens in the default browser.
    if (IsWebAddress(url)) {
        Logger::Info("以預設瀏覽器開啟: " + LoggedAddress(url));
        // Without an opener, the address is only logged.
        if (openExternally_) {
            openExternally_(url.toString(QUrl::FullyEncoded).toStdString());
        }
        return;
    }
    Logger::Write("略過開啟新視窗: " + LoggedAddress(url), LogLevel::Warn);
}

std::vector<PopupWindow*> PopupWindows::open() const {
    return popups_.Open();
}

void PopupWindows::CloseAll() {
    popups_.DeleteAll();
}

}  // namespace velka
