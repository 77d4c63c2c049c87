#include "update/SelfUpdate.h"

#include "settings/DeploymentSettings.h"
#include "support/ExecutablePath.h"
#include "support/Logger.h"
#include "support/VelkaException.h"
#include "update/FailedUpdates.h"
#include "update/LocalVersion.h"
#include "update/UpdateSteps.h"
#include "update/Versions.h"

namespace velka {

namespace {

UpdateOutcome RunUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                        UpdateProgress& progress, const ServerVersionSource& serverVersionSource) {
    // First of all: a previous version that handed over to this start waits for its report.
    const bool confirmedStart = system.reportStarted && system.reportStarted();
    if (confirmedStart) {
        Logger::Info(L"已向前一版本回報啟動成功");
    }
    const std::string folder = FolderOfExecutable(system.executablePath());
    const std::string backupPath = folder + "/velkapc.tmp";
    const std::string downloadPath = folder + "/velkapc.dl";

    // The previous executable is kept for a roll-back until a new version has come up and its
    // report was taken; only that start removes it.
    if (confirmedStart) {
        RemoveFileWithRetry(backupPath, system);
    }

    Logger::Info(L"查詢 Server Version");
    const std::string serverVersion =
        serverVersionSource ? serverVersionSource() : QueryServerVersion(settings);
    Logger::Info(L"伺服器版本: " + WideForMessage(serverVersion) + L" , 目前版本: " +
                 LocalVersionText());
    const bool failedBefore = IsRememberedFailedUpdate(serverVersion);
    if (CompareWithLocalVersion(serverVersion) <= 0) {
        Logger::Info(L"版本檢查完成, 無須更新");
        return UpdateOutcome::Continue;
    }
    if (failedBefore) {
        Logger::Info(L"此版本先前更新後無法啟動, 略過本次更新: " + WideForMessage(serverVersion));
        return UpdateOutcome::Continue;
    }

    Logger::Info(L"=== 發現新版本, 開始更新 ===");
    RemoveFileWithRetry(downloadPath, system);
    const std::string address = QueryDownloadAddress(settings);
    progress.DownloadStarting(serverVersion);
    if (!DownloadNewVersion(settings, address, downloadPath, progress)) {
        return UpdateOutcome::Continue;  // cancelled
    }
    progress.Installing();
    CheckDownloadedUpdate(settings, downloadPath, serverVersion);
    try {
        SwapAndRestart(downloadPath, backupPath, system);
    } catch (const UpdateStartFailed&) {
        // Not again at every start: this version waits until the portal announces another.
        RememberFailedUpdate(serverVersion);
        throw;
    }
    Logger::Info(L"update success");
    return UpdateOutcome::HandedOver;
}

}  // namespace

UpdateResult CheckAndUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                            const ServerVersionSource& serverVersion) {
    UpdateProgress unseen;
    return CheckAndUpdate(settings, system, unseen, serverVersion);
}

UpdateResult CheckAndUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                            UpdateProgress& progress, const ServerVersionSource& serverVersion) {
    try {
        return {RunUpdate(settings, system, progress, serverVersion), {}, {}};
    } catch (const VelkaUpdateFatalException& error) {
        Logger::Error(L"自動更新失敗: " + error.message());
        return {UpdateOutcome::Fatal, error.message(), {}};
    } catch (const UpdateStartFailed& error) {
        Logger::Error(L"自動更新失敗（略過，繼續啟動）: " + error.message());
        return {UpdateOutcome::Continue, {}, kUpdateRolledBackNotice};
    } catch (const VelkaException& error) {
        Logger::Error(L"自動更新失敗（略過，繼續啟動）: " + error.message());
    } catch (const std::exception& error) {
        Logger::Error(L"自動更新發生標準例外（略過，繼續啟動）: " + WideForMessage(error.what()));
    } catch (...) {
        Logger::Error(L"自動更新發生未預期例外（略過，繼續啟動）");
    }
    return {};
}

}  // namespace velka
