/*
 * Decides how a newer version reaches a client installed from a system package. It looks up the
 * owning package off the event loop, asks the user, runs the package manager's update with
 * progress, and reports how that ended. A lookup failure, a missing package, a refusal or an
 * unfinished update each end in a message box and false. A finished install quits the application
 * and returns true. The text for updating by hand always closes with kPackageUpgradeCommand.
 */
#include "shell/PackageUpdateOffer.h"

#include <exception>
#include <optional>

#include "bridge/UserInterface.h"
#include "shell/UpdateWithProgress.h"
#include "support/Logger.h"
#include "update/SelfUpdate.h"

namespace velka {

namespace {

std::string NewerVersionText(const std::string& version) {
    return "已有新版本 " + version + " 可供使用。\n";
}

std::string ManualUpdateText() {
    return std::string("請在終端機執行下列指令更新:\n") + kPackageUpgradeCommand;
}

// The package that holds the client, asked beside the event loop; throws what the package
// manager threw.
std::optional<InstalledPackage> FindOwningPackage(const PackageManager& packages,
                                                  const std::string& executable) {
    // The lookup runs inside RunBesideEventLoop's work, and its result and any exception are
    // carried out in these locals. The exception is rethrown once RunBesideEventLoop has returned,
    // so callers catch it as if it were thrown here.
    std::optional<InstalledPackage> owner;
    std::exception_ptr failure;
    RunBesideEventLoop(
        [&] {
            try {
                owner = packages.owningPackage(executable);
            } catch (...) {
                failure = std::current_exception();
            }
        },
        [] {});
    if (failure) {
        std::rethrow_exception(failure);
    }
    return owner;
}

// Tells the user how the update ended; true when the new version is installed.
bool TellPackageUpdateEnd(const PackageUpdateResult& end, const InstalledPackage& package,
                          UserInterface& ui) {
    // Only Installed yields true, which is what lets OfferPackageUpdate go on to quit. Every other
    // end shows the command for updating by hand, except NoneAvailable, which points at the
    // package source instead.
    switch (end.end) {
        case PackageUpdateEnd::Installed:
            Logger::Info("套件更新完成: " + package.name + " " + end.version);
            ui.ShowMessageBox("新版本 " + end.version +
                              " 已安裝完成。\n請重新啟動用戶端: 按下確定後用戶端將關閉, "
                              "請再次開啟以使用新版本。");
            return true;
        case PackageUpdateEnd::NoneAvailable:
            Logger::Write("套件來源沒有 " + package.name + " 的新版本", LogLevel::Warn);
            ui.ShowMessageBox("系統的套件來源目前沒有 " + package.name +
                              " 的新版本。\n請稍後再試, 或向系統管理員確認套件來源。");
            return false;
        case PackageUpdateEnd::NotAuthorized:
            Logger::Write("套件更新未獲系統管理員授權: " + end.detail, LogLevel::Warn);
            ui.ShowMessageBox("未取得系統管理員授權, 沒有更新。\n" + ManualUpdateText());
            return false;
        case PackageUpdateEnd::Cancelled:
            Logger::Info("套件更新已取消");
            ui.ShowMessageBox("已取消更新。\n" + ManualUpdateText());
            return false;
        case PackageUpdateEnd::Failed:
            Logger::Error("套件更新失敗: " + end.detail);
            ui.ShowMessageBox("更新失敗: " + end.detail + "\n" + ManualUpdateText());
            return false;
    }
    // Reached only for a value outside the listed enumerators, and treated as not installed.
    return false;
}

}  // namespace

bool OfferPackageUpdate(const UpdateResult& result, const std::string& executable,
                        const PackageManager& packages, UserInterface& ui, QWidget* parent) {
    const std::string& version = result.newerVersion;
    std::optional<InstalledPackage> package;
    try {
        // An empty executable skips the lookup, so package stays empty and the user gets
        // result.notice below.
        if (!executable.empty()) {
            package = FindOwningPackage(packages, executable);
        }
    } catch (const std::exception& error) {
        // Only std::exception is caught here. A failed lookup still tells the user about the newer
        // version and the command to run.
        Logger::Write(std::string("無法使用 PackageKit, 請使用者自行更新: ") + error.what(),
                      LogLevel::Warn);
        ui.ShowMessageBox(NewerVersionText(version) + ManualUpdateText());
        return false;
    }
    if (!package) {
        Logger::Info("執行檔不屬於任何已安裝的套件: " + executable);
        ui.ShowMessageBox(result.notice);
        return false;
    }
    if (!ui.AskYesNo(NewerVersionText(version) + "是否現在以系統的套件管理更新 " + package->name +
                     "? 系統會要求輸入系統管理員密碼。")) {
        Logger::Info("使用者未選擇以套件管理更新");
        ui.ShowMessageBox(NewerVersionText(version) + ManualUpdateText());
        return false;
    }
    Logger::Info("以 PackageKit 更新套件: " + package->name + " " + package->version);
    // The progress window is owned by parent, and only an installed package gets past this check.
    if (!TellPackageUpdateEnd(UpdatePackageWithProgress(packages, *package, parent), *package,
                              ui)) {
        return false;
    }
    // Quit is requested only after the restart message has been shown.
    ui.QuitApplication();
    return true;
}

}  // namespace velka
