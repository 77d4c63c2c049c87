/*
 * Hosts the embedded browser in the main window: InitializeWebView finds the user data folder,
 * starts the log and the portal check, and queues creation of the engine profile;
 * OnCreateEnvironmentCompleted keeps the profile, writes a lock file and queues creation of the
 * controller, which OnCreateControllerCompleted takes over. Each queued step runs later on this
 * object's event loop, so a close in between is checked for. CloseWebView tears down in reverse
 * order: controller, then profile and lock file.
 */
#include "shell/BrowserHost.h"

#include <QBoxLayout>
#include <QWebEngineProfile>
#include <filesystem>

#include "bridge/UserInterface.h"
#include "shell/BrowserRuntime.h"
#include "shell/PageScripts.h"
#include "shell/WebViewController.h"
#include "support/Logger.h"
#include "support/ProtectedFiles.h"
#include "support/TextEncoding.h"
#include "support/UserProfile.h"

namespace velka {

namespace {

// Where the engine keeps the portal's cookies, storage and cache, inside the user data folder.
std::string BrowserDataFolder(const std::string& userDataFolder) {
    return userDataFolder + "/WebEngine";
}

}  // namespace

// bridgeServices_ reads services_.settings, not the moved-from parameter, and stores_; this holds
// only while these members are declared in this order.
BrowserHost::BrowserHost(QBoxLayout& clientArea, UserInterface& ui, StartServices services)
    : clientArea_(clientArea),
      ui_(ui),
      services_(std::move(services)),
      stores_(UserCertificateStores::DefaultFolder()),
      bridgeServices_{ui, services_.settings, StoreContext{stores_}},
      bridge_(bridgeServices_, services_.portalOrigin) {}

BrowserHost::~BrowserHost() {
    // Browser objects go before the environment they were made in.
    controller_.reset();
    environment_.reset();
}

std::string BrowserHost::LockFilePath(const std::string& userDataFolder) {
    return userDataFolder + "/browser.lock";
}

void BrowserHost::InitializeWebView() {
    int error = 0;
    // error is shown only when no folder came back.
    const std::string profile = UserProfileFolder(&error);
    if (profile.empty()) {
        ui_.ShowMessageBox(L"無法取得使用者設定檔路徑，錯誤碼: " + std::to_wstring(error));
        return;
    }
    userDataFolder_ = profile + "/.velkapc";
    Logger::Init(Utf8ToWide(userDataFolder_ + "/velkapc.log"));

    std::error_code ignored;
    // A lock file left behind while a helper process of this user still runs only logs a warning;
    // both branches go on to create the environment.
    if (std::filesystem::exists(LockFilePath(userDataFolder_), ignored) &&
        IsProcessOfUserRunning(kBrowserProcessName)) {
        Logger::Write(L"WebView2 仍有執行中資源，可能是前次異常或尚未完全釋放。", L"WARN");
    } else {
        Logger::Info(L"WebView2 Runtime 已確認可用，可開始建立環境。");
    }

    // Creation is only queued here, so the runtime and portal checks below run before the profile
    // exists.
    StartEnvironmentCreation();

    Logger::Info(L"檢查 webview2 套件是否已安裝");
    if (!IsBrowserRuntimeInstalled()) {
        ui_.ShowMessageBox(L"請安裝 Microsoft Edge WebView2 套件");
        ui_.CloseMainWindow();
        return;
    }

    CheckPortal();

    Logger::Info(L"開始關閉 WebView 並清除 DComp Device 狀態");
    // Runs before the queued creation, so it releases only a browser left from an earlier start.
    CloseWebView();
    // Qt composes the view itself: there is no composition device to fail.
    Logger::Info(L"開始建立新的 DirectComposition Device");
}

void BrowserHost::StartEnvironmentCreation() {
    const std::string dataFolder = BrowserDataFolder(userDataFolder_);
    // The outer folder first, since the data folder lies inside it; either failure stops the start
    // with a message.
    if (!CreateProtectedDirectory(userDataFolder_) || !CreateProtectedDirectory(dataFolder)) {
        ui_.ShowMessageBox(L"Failed to create webview environment");
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, dataFolder] {
            auto environment = std::make_unique<QWebEngineProfile>(QStringLiteral("velkapc"));
            // Set before any page exists: the engine reads them when the first page is made.
            environment->setPersistentStoragePath(QString::fromStdString(dataFolder));
            environment->setCachePath(QString::fromStdString(dataFolder + "/Cache"));
            OnCreateEnvironmentCompleted(std::move(environment));
        },
        Qt::QueuedConnection);
}

void BrowserHost::CheckPortal() {
    Logger::Info(L"開始測試連線 Velka");
    const std::wstring base = StripBlanks(services_.portalBaseAddress());
    if (services_.checkPortalConnection(base)) {
        Logger::Info(L"測試連線 Velka 成功");
        return;
    }
    Logger::Info(L"測試連線 Velka 失敗");
    ui_.ShowMessageBox(L"連線失敗，請檢查網路連線，然後再試一次。\n" + base);
    ui_.CloseMainWindow();
}

void BrowserHost::OnCreateEnvironmentCompleted(std::unique_ptr<QWebEngineProfile> environment) {
    if (!environment) {
        return;
    }
    controller_.reset();  // nothing may outlive the environment it was made in
    environment_ = std::move(environment);
    // The lock file exists only while a profile is held; CloseWebView removes it.
    lockFile_ = CreateProtectedFile(LockFilePath(userDataFolder_));
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!environment_) {
                return;  // closed meanwhile: the controller cannot be made
            }
            OnCreateControllerCompleted(
                std::make_unique<WebViewController>(*environment_, services_.portalTrustAnchor));
        },
        Qt::QueuedConnection);
}

void BrowserHost::CloseWebView() {
    if (controller_) {
        Logger::Info(L"=== Close ===");
        // The stored password is forgotten only when a controller was open and the hook is set.
        if (services_.forgetStoredPassword) {
            services_.forgetStoredPassword();
        }
        controller_.reset();
    }
    if (environment_) {
        environment_.reset();
        lockFile_.reset();
        std::error_code ignored;
        std::filesystem::remove(LockFilePath(userDataFolder_), ignored);
    }
}

void BrowserHost::NavigationCompleted() {
    if (controller_) {
        // Both guard scripts are injected again after every completed navigation; without a
        // controller nothing happens.
        controller_->ExecuteScript(kBackGuardScript);
        controller_->ExecuteScript(kReloadGuardScript);
    }
}

}  // namespace velka
