#include <QBoxLayout>
#include <QWebEngineView>

#include "bridge/UserInterface.h"
#include "shell/BrowserHost.h"
#include "shell/WebViewController.h"
#include "support/Logger.h"
#include "support/VelkaException.h"

namespace velka {

// Turns the new, empty browser into the portal client. The order matters: the version is
// known before the update check, the update check runs before any page handler exists, and the
// portal is loaded last.
void BrowserHost::OnCreateControllerCompleted(std::unique_ptr<WebViewController> controller) {
    if (!controller) {
        return;
    }
    Logger::Info(L"=== Start ===");
    controller_ = std::move(controller);
    controller_->DisableZoomControl();
    controller_->OnProcessFailed([this] { CloseWebView(); });

    try {
        services_.readLocalVersion();
    } catch (const VelkaException& e) {
        const std::wstring text = L"取得本機版本號失敗: " + e.message();
        Logger::Error(text);
        ui_.ShowErrorAndQuit(text);
        return;
    } catch (...) {
        const std::wstring text = L"取得本機版本號時發生未預期例外";
        Logger::Error(text);
        ui_.ShowErrorAndQuit(text);
        return;
    }

    if (services_.checkAndUpdate()) {
        return;
    }
    if (!controller_) {
        return;  // the browser failed while the update check ran
    }

    Logger::Info(L"註冊 NavigationCompleted 事件");
    controller_->OnNavigationCompleted([this] { NavigationCompleted(); });
    Logger::Info(L"註冊 WebMessageReceived 事件");
    controller_->OnWebMessage([this](const WebMessage& message) { ServePageMessage(message); });
    Logger::Info(L"註冊 AcceleratorKeyPressed 事件");
    controller_->BlockDeveloperToolsKey();

    if (services_.navigateToPortalEntry(*controller_)) {
        // The view fills the main window's client area; the layout keeps it fitted on every
        // resize. A browser that could not start loading stays out of sight.
        QWebEngineView& view = controller_->view();
        clientArea_.addWidget(&view);
        connect(&view, &QWidget::customContextMenuRequested, this, [this, &view](const QPoint& at) {
            emit contextMenuRequested(view.mapToGlobal(at));
        });
    }
}

}  // namespace velka
