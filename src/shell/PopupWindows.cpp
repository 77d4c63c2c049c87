#include "shell/PopupWindows.h"

#include <QMenu>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "shell/InputGuard.h"
#include "shell/PagePrinting.h"
#include "shell/WebViewController.h"
#include "support/Logger.h"

namespace velka {

namespace {

constexpr QSize kDefaultPopupSize(800, 600);

bool IsBlank(const QUrl& url) {
    return url.isEmpty() || url.toString() == QStringLiteral("about:blank");
}

// Where an address leads, without the path and query that may carry a session's tokens.
std::wstring LoggedAddress(const QUrl& url) {
    return url
        .toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment)
        .toStdWString();
}

bool IsWebAddress(const QUrl& url) {
    return url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http");
}

}  // namespace

PopupWindow::PopupWindow(QWidget& mainWindow, QWebEngineProfile& profile, PopupWindows& windows)
    : QWidget(&mainWindow, Qt::Window),
      page_(std::make_unique<QWebEnginePage>(&profile)),
      view_(std::make_unique<QWebEngineView>()) {
    // A child of the main window, so that its modal run does not block this window's input.
    setAttribute(Qt::WA_DeleteOnClose);
    QWebEngineSettings* settings = page_->settings();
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
    connect(page_.get(), &QWebEnginePage::certificateError, this,
            [anchor = windows.portalTrustAnchor()](const QWebEngineCertificateError& error) {
                AnswerCertificateError(error, anchor);
            });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_.get());
    resize(kDefaultPopupSize);
}

PopupWindow::~PopupWindow() {
    // The view shows the page: it goes first.
    view_.reset();
    page_.reset();
}

PopupWindows::PopupWindows(QWidget& mainWindow, QWebEngineProfile& profile,
                           std::string portalTrustAnchor, std::function<bool(const QUrl&)> isPortal,
                           ExternalOpener openExternally)
    : mainWindow_(mainWindow),
      profile_(profile),
      portalTrustAnchor_(std::move(portalTrustAnchor)),
      isPortal_(std::move(isPortal)),
      openExternally_(std::move(openExternally)) {}

PopupWindows::~PopupWindows() = default;

void PopupWindows::Serve(QWebEnginePage& page) {
    QObject::connect(
        &page, &QWebEnginePage::newWindowRequested, &page,
        [this, &page](QWebEngineNewWindowRequest& request) { Route(request, page.url()); });
}

void PopupWindows::Route(QWebEngineNewWindowRequest& request, const QUrl& requesterUrl) {
    const QUrl url = request.requestedUrl();
    if (isPortal_(requesterUrl) && (IsBlank(url) || isPortal_(url))) {
        auto* popup = new PopupWindow(mainWindow_, profile_, *this);
        const QRect geometry = request.requestedGeometry();
        if (geometry.width() > 0 && geometry.height() > 0) {
            popup->resize(geometry.size());
        }
        popups_.Add(popup);
        request.openIn(&popup->page());
        popup->show();
        return;
    }
    if (IsWebAddress(url)) {
        Logger::Info(L"以預設瀏覽器開啟: " + LoggedAddress(url));
        if (openExternally_) {
            openExternally_(url.toString(QUrl::FullyEncoded).toStdString());
        }
        return;
    }
    Logger::Write(L"略過開啟新視窗: " + LoggedAddress(url), L"WARN");
}

std::vector<PopupWindow*> PopupWindows::open() const {
    return popups_.Open();
}

void PopupWindows::CloseAll() {
    popups_.DeleteAll();
}

}  // namespace velka
