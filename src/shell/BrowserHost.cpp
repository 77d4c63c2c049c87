#include "shell/BrowserHost.h"

#include <QBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <filesystem>
#include <future>
#include <thread>

#include "bridge/UserInterface.h"
#include "certificates/StoreSearch.h"
#include "shell/BrowserRuntime.h"
#include "shell/ClientPage.h"
#include "shell/Downloads.h"
#include "shell/PageScripts.h"
#include "shell/WebViewController.h"
#include "support/FatalError.h"
#include "support/Logger.h"
#include "support/ProtectedFiles.h"
#include "support/StartTiming.h"
#include "support/TextEncoding.h"
#include "support/UserProfile.h"

namespace velka {

namespace {

// Where the engine keeps the portal's cookies, storage and cache, inside the user data folder.
std::string BrowserDataFolder(const std::string& userDataFolder) {
    return userDataFolder + "/WebEngine";
}

}  // namespace

BrowserHost::BrowserHost(QBoxLayout& clientArea, UserInterface& ui, StartServices services)
    : clientArea_(clientArea),
      drawing_(PrepareBrowserSurface(*clientArea.parentWidget())),
      ui_(ui),
      services_(std::move(services)),
      bridgeServices_{ui, *services_.settings, StoreContext{*services_.stores}},
      bridge_(bridgeServices_, services_.portalOrigin,
              services_.pageMethods != nullptr ? *services_.pageMethods : MethodTable()) {}

BrowserHost::~BrowserHost() {
    // Nothing may wait for the portal once the window is gone: the check is abandoned, and its
    // thread, which ends soon after, is waited for so that nothing of it outlives the host.
    if (services_.abandonPortalWork) {
        services_.abandonPortalWork();
    }
    if (portalCheck_.joinable()) {
        portalCheck_.join();
    }
    // Browser objects go before the environment they were made in.
    for (auto& closed : closedDuringRequest_) {
        closed.reset();
    }
    controller_.reset();
    downloads_.reset();
    environment_.reset();
}

std::string BrowserHost::LockFilePath(const std::string& userDataFolder) {
    return userDataFolder + "/browser.lock";
}

void BrowserHost::InitializeWebView() {
    StartStep logStep("log set-up");
    int error = 0;
    const std::string profile = UserProfileFolder(&error);
    if (profile.empty()) {
        ui_.ShowMessageBox("無法取得使用者設定檔路徑，錯誤碼: " + std::to_string(error));
        return;
    }
    userDataFolder_ = profile + "/.velkapc";
    Logger::Init(userDataFolder_ + "/velkapc.log");
    logStep.End();
    // Runs while the engine, the portal check and the update check go on; awaited before the
    // first load.
    if (services_.startTokenRegistration) {
        StartStep step("token registration start");
        tokenRegistered_ = services_.startTokenRegistration();
    }
    // The origin as the bridge compares it, so that a deployer sees what the settings became.
    Logger::Info("入口網站來源: " + services_.portalOrigin);
    if (const std::string note = BrowserDrawingNote(drawing_); !note.empty()) {
        Logger::Write(note, LogLevel::Warn);
    }

    StartStep leftoverStep("engine checks: leftover processes");
    std::error_code ignored;
    if (std::filesystem::exists(LockFilePath(userDataFolder_), ignored) &&
        IsProcessOfUserRunning(kBrowserProcessName)) {
        Logger::Write("WebView2 仍有執行中資源，可能是前次異常或尚未完全釋放。", LogLevel::Warn);
    } else {
        Logger::Info("WebView2 Runtime 已確認可用，可開始建立環境。");
    }
    leftoverStep.End();

    // The portal check (usually running since the process started) is awaited off this thread
    // while the engine starts up on it; its answer is taken, and logged, where the start looks
    // at it. A start that ends before it is needed (no runtime) abandons it instead of waiting
    // for a slow portal.
    const std::string base = StripUtf8Blanks(services_.portalBaseAddress());
    std::packaged_task<bool()> check(
        [check = services_.checkPortalConnection, base] { return check(base); });
    std::future<bool> portalAnswered = check.get_future();
    portalCheck_ = std::thread(std::move(check));

    const bool engineStarting = StartEnvironmentCreation();

    Logger::Info("檢查 webview2 套件是否已安裝");
    StartStep runtimeStep("engine checks: runtime");
    if (!IsBrowserRuntimeInstalled()) {
        ui_.ShowMessageBox("請安裝 Microsoft Edge WebView2 套件");
        startCheckFailed_ = true;
        ui_.CloseMainWindow();
        return;
    }
    runtimeStep.End();

    // A previous version that handed over to this start waits only so long for word that it
    // came up: the settings, the log, the window and the browser engine are there, and nothing
    // has waited on the network yet (a slow portal must not make it roll a good version back).
    if (engineStarting && services_.reportStart) {
        StartStep step("start report");
        services_.reportStart();
    }

    CheckPortal(base, portalAnswered);

    Logger::Info("開始關閉 WebView 並清除 DComp Device 狀態");
    CloseWebView();
    // Qt composes the view itself: there is no composition device to fail.
    Logger::Info("開始建立新的 DirectComposition Device");
}

bool BrowserHost::StartEnvironmentCreation() {
    StartStep step("profile");
    const std::string dataFolder = BrowserDataFolder(userDataFolder_);
    if (!IsBrowserRuntimeInstalled()) {
        return false;  // nothing to create with; the runtime check below tells the user
    }
    if (!CreateProtectedDirectory(userDataFolder_) || !CreateProtectedDirectory(dataFolder)) {
        ui_.ShowMessageBox("Failed to create webview environment");
        return false;
    }
    // The engine starts up now, while the checks run; its completion arrives through the event
    // loop.
    creatingEnvironment_ = std::make_unique<QWebEngineProfile>(QStringLiteral("velkapc"));
    // Set before any page exists: the engine reads them when the first page is made.
    creatingEnvironment_->setPersistentStoragePath(QString::fromStdString(dataFolder));
    creatingEnvironment_->setCachePath(QString::fromStdString(dataFolder + "/Cache"));
    QMetaObject::invokeMethod(
        this, [this] { OnCreateEnvironmentCompleted(std::move(creatingEnvironment_)); },
        Qt::QueuedConnection);
    return true;
}

void BrowserHost::CheckPortal(const std::string& base, std::future<bool>& answered) {
    Logger::Info("開始測試連線 Velka");
    StartStep step("connection check answer");
    const bool reachable = answered.get();
    step.End();
    if (reachable) {
        Logger::Info("測試連線 Velka 成功");
        return;
    }
    Logger::Info("測試連線 Velka 失敗");
    ui_.ShowMessageBox("連線失敗，請檢查網路連線，然後再試一次。\n" + base);
    startCheckFailed_ = true;
    ui_.CloseMainWindow();
}

void BrowserHost::OnCreateEnvironmentCompleted(std::unique_ptr<QWebEngineProfile> environment) {
    if (!environment) {
        return;
    }
    Discard(controller_);  // nothing may outlive the environment it was made in
    downloads_.reset();
    Discard(environment_);
    environment_ = std::move(environment);
    lockFile_ = CreateProtectedFile(LockFilePath(userDataFolder_));
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!environment_) {
                return;  // closed meanwhile: the controller cannot be made
            }
            StartStep step("browser view");
            auto controller = std::make_unique<WebViewController>(
                *environment_, services_.portalTrustAnchor,
                NavigationPolicy(services_.portalOrigin, services_.extraNavigationOrigins));
            step.End();
            OnCreateControllerCompleted(std::move(controller));
        },
        Qt::QueuedConnection);
}

void BrowserHost::CloseWebView() {
    if (controller_) {
        Logger::Info("=== Close ===");
        if (services_.forgetStoredPassword) {
            services_.forgetStoredPassword(bridgeServices_.session);
        }
        controller_->view().hide();
        controller_->ClosePopups();
        Discard(controller_);
    }
    downloads_.reset();  // cancels what still runs, before the profile goes
    Discard(environment_);
    if (lockFile_) {
        // Only a lock of our own: a failed creation means another run holds it.
        std::error_code ignored;
        std::filesystem::remove(LockFilePath(userDataFolder_), ignored);
        lockFile_.reset();
    }
}

template <typename T>
void BrowserHost::Discard(std::unique_ptr<T>& object) {
    if (object && requestsRunning_ > 0) {
        closedDuringRequest_.push_back(std::move(object));
    }
    object.reset();
}

bool BrowserHost::ServePageMessage(const WebMessage& message, BrowserView& sender,
                                   MessageTurn turn) {
    if (!controller_) {
        return true;
    }
    ++requestsRunning_;
    const bool served = bridge_.HandleWebMessage(sender, message, turn);
    if (--requestsRunning_ == 0) {
        for (auto& closed : closedDuringRequest_) {
            closed.reset();  // a page before the profile it was made in
        }
        closedDuringRequest_.clear();
    }
    return served;
}

void BrowserHost::NavigationCompleted() {
    if (controller_) {
        controller_->ExecuteScript(kBackGuardScript);
        controller_->ExecuteScript(kReloadGuardScript);
    }
}

// Turns the new, empty browser into the portal client. The order matters: the version is
// known before the update check, the update check runs before any page handler exists, and the
// portal is loaded last.
void BrowserHost::OnCreateControllerCompleted(std::unique_ptr<WebViewController> controller) {
    if (!controller) {
        return;
    }
    Logger::Info("=== Start ===");
    controller_ = std::move(controller);
    controller_->DisableZoomControl();
    controller_->OnProcessFailed([this] { CloseWebView(); });

    StartStep versionStep("local version");
    try {
        services_.readLocalVersion();
    } catch (const FatalError& e) {
        const std::string text = "取得本機版本號失敗: " + e.message();
        Logger::Error(text);
        ui_.ShowErrorAndQuit(text);
        return;
    } catch (...) {
        const std::string text = "取得本機版本號時發生未預期例外";
        Logger::Error(text);
        ui_.ShowErrorAndQuit(text);
        return;
    }

    versionStep.End();
    StartStep updateStep("update check");
    if (services_.checkAndUpdate()) {
        return;
    }
    updateStep.End();
    if (!controller_) {
        return;  // the browser failed while the update check ran
    }

    Logger::Info("註冊 NavigationCompleted 事件");
    controller_->OnNavigationCompleted([this] { NavigationCompleted(); });
    Logger::Info("註冊 WebMessageReceived 事件");
    controller_->OnWebMessage(
        [this](const WebMessage& message, BrowserView& sender, MessageTurn turn) {
            return ServePageMessage(message, sender, turn);
        });
    Logger::Info("註冊 AcceleratorKeyPressed 事件");
    controller_->BlockDeveloperToolsKey();
    // The window stays on the portal; what a web page also expects of its browser: new windows
    // and downloads.
    if (QWidget* window = clientArea_.parentWidget()) {
        controller_->KeepToPortal(*window, services_.openInDefaultBrowser);
        if (environment_) {
            downloads_ = std::make_unique<Downloads>(*environment_, *window);
        }
    }

    if (tokenRegistered_) {
        StartStep step("token registration");
        std::exchange(tokenRegistered_, nullptr)();
    }

    StartStep navigateStep("navigation start");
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
