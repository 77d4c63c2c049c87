/*
 * The update check run at each start. CheckAndUpdate passes every call to RunUpdate and turns each
 * exception it lets out into an UpdateResult, so callers only read outcomes. RunUpdate first
 * reports this start to a previous version that handed over to it, before any network query. It
 * then asks for the server version and leaves the running version alone when that version is not
 * newer, when the folder cannot be written, or when the version failed to start here before.
 * Otherwise it downloads, checks, swaps and restarts. A version whose start fails is remembered,
 * so it is skipped until another is announced.
 */
#include "update/SelfUpdate.h"

#include "portal/VersionQueries.h"
#include "settings/DeploymentSettings.h"
#include "support/ExecutablePath.h"
#include "support/FatalError.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "support/UniqueFd.h"
#include "update/FailedUpdates.h"
#include "update/LocalVersion.h"
#include "update/UpdateSteps.h"
#include "update/Versions.h"

namespace velka {

namespace {

// The server's version as the user should read it: its components only.
std::string ShownVersion(const std::string& version) {
    // Joins the parsed components with dots: components 1, 2 and 3 give "1.2.3", and no components
    // give an empty string.
    std::string shown;
    for (const int32_t component : ParseVersion(version)) {
        shown += (shown.empty() ? "" : ".") + std::to_string(component);
    }
    return shown;
}

// A package install: the package manager or the administrator brings the new version.
UpdateResult NewerVersionElsewhere(const std::string& serverVersion, const std::string& folder) {
    const std::string version = ShownVersion(serverVersion);
    Logger::Info("發現新版本 " + version +
                 ", 但執行檔目錄無法寫入, 不自動更新: " + Utf8OrLatin1(folder));
    return {UpdateOutcome::NewerVersionAvailable,
            {},
            "已有新版本 " + version +
                " 可供使用。\n本程式由系統管理員或套件管理程式安裝, 無法自行更新; "
                "請向系統管理員索取新版本, 或以套件管理程式更新。",
            version};
}

UpdateResult RunUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                       UpdateProgress& progress, const ServerVersionSource& serverVersionSource) {
    // A previous version that handed over to this start waits for its report: made now unless
    // the start made it earlier.
    const bool confirmedStart =
        ReportStartToPreviousVersion(system) || (system.startConfirmed && system.startConfirmed());
    // Both work files sit directly in the executable's folder, so that SwapAndRestart's
    // NameInFolder accepts them and every rename stays inside one directory.
    const std::string folder = FolderOfExecutable(system.executablePath());
    const std::string backupPath = folder + "/velkapc.tmp";
    const std::string downloadPath = folder + "/velkapc.dl";
    // Decided before the version query, because it also gates removal of the kept backup.
    const bool canUpdate = system.canWriteFolder(folder);

    // The previous executable is kept for a roll-back until a new version has come up and its
    // report was taken; only that start removes it.
    if (confirmedStart && canUpdate) {
        // Throws FatalError after repeated failures; CheckAndUpdate turns that into Continue, so
        // the start still goes on.
        RemoveFileWithRetry(backupPath, system);
    }

    Logger::Info("查詢 Server Version");
    // An empty source means the portal is asked here, after the start report and backup removal.
    const std::string serverVersion =
        serverVersionSource ? serverVersionSource() : QueryServerVersion(settings);
    Logger::Info("伺服器版本: " + Utf8OrLatin1(serverVersion) +
                 " , 目前版本: " + LocalVersionText());
    // Checked in this order: a version that is not newer ends the check first, an unwritable
    // folder still gets the newer-version notice even for a remembered failure, and only then is a
    // remembered failure skipped.
    const bool failedBefore = IsRememberedFailedUpdate(serverVersion);
    if (CompareWithLocalVersion(serverVersion) <= 0) {
        Logger::Info("版本檢查完成, 無須更新");
        return {};
    }
    if (!canUpdate) {
        return NewerVersionElsewhere(serverVersion, folder);
    }
    if (failedBefore) {
        Logger::Info("此版本先前更新後無法啟動, 略過本次更新: " + Utf8OrLatin1(serverVersion));
        return {};
    }

    Logger::Info("=== 發現新版本, 開始更新 ===");
    // A leftover from an earlier attempt must go, because DownloadNewVersion creates the file with
    // O_EXCL.
    RemoveFileWithRetry(downloadPath, system);
    const std::string address = QueryDownloadAddress(settings);
    progress.DownloadStarting(serverVersion);
    UniqueFd download = DownloadNewVersion(settings, address, downloadPath, progress);
    if (!download) {
        // The default result is Continue with no notice.
        return {};  // cancelled
    }
    progress.Installing();
    // A refused file is deleted and FatalError is thrown, which ends as Continue.
    CheckDownloadedUpdate(settings, downloadPath, download.get(), serverVersion);
    try {
        SwapAndRestart(downloadPath, std::move(download), backupPath, system);
    } catch (const UpdateStartFailed&) {
        // Not again at every start: this version waits until the portal announces another.
        RememberFailedUpdate(serverVersion);
        // Rethrown so that CheckAndUpdate answers with Continue and the rolled-back notice.
        throw;
    }
    Logger::Info("update success");
    return {UpdateOutcome::HandedOver, {}, {}, {}};
}

}  // namespace

bool ReportStartToPreviousVersion(const UpdateSystem& system) {
    // An empty reportStarted counts as no report made.
    if (!system.reportStarted || !system.reportStarted()) {
        return false;
    }
    Logger::Info("已向前一版本回報啟動成功");
    return true;
}

UpdateResult CheckAndUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                            const ServerVersionSource& serverVersion) {
    // The base class shows nothing and never cancels.
    UpdateProgress unseen;
    return CheckAndUpdate(settings, system, unseen, serverVersion);
}

UpdateResult CheckAndUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                            UpdateProgress& progress, const ServerVersionSource& serverVersion) {
    // Handlers are tried in order, so UpdateFatalError and UpdateStartFailed get their own
    // outcomes ahead of the general FatalError and std::exception handlers.
    try {
        return RunUpdate(settings, system, progress, serverVersion);
    } catch (const UpdateFatalError& error) {
        Logger::Error("自動更新失敗: " + error.message());
        return {UpdateOutcome::Fatal, error.message(), {}, {}};
    } catch (const UpdateStartFailed& error) {
        Logger::Error("自動更新失敗（略過，繼續啟動）: " + error.message());
        return {UpdateOutcome::Continue, {}, kUpdateRolledBackNotice, {}};
    } catch (const FatalError& error) {
        Logger::Error("自動更新失敗（略過，繼續啟動）: " + error.message());
    } catch (const std::exception& error) {
        Logger::Error("自動更新發生標準例外（略過，繼續啟動）: " + Utf8OrLatin1(error.what()));
    } catch (...) {
        Logger::Error("自動更新發生未預期例外（略過，繼續啟動）");
    }
    return {};
}

}  // namespace velka
