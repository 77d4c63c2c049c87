#include "update/SelfUpdate.h"

#include "settings/DeploymentSettings.h"
#include "support/ExecutablePath.h"
#include "support/Logger.h"
#include "support/VelkaException.h"
#include "update/LocalVersion.h"
#include "update/UpdateSteps.h"
#include "update/Versions.h"

namespace velka {

namespace {

UpdateOutcome RunUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                        const ServerVersionSource& serverVersionSource) {
    const std::string folder = FolderOfExecutable(system.executablePath());
    const std::string backupPath = folder + "/velkapc.tmp";
    const std::string downloadPath = folder + "/velkapc.dl";

    // The previous run's executable, kept until now in case it was still ending.
    RemoveFileWithRetry(backupPath, system);

    Logger::Info(L"查詢 Server Version");
    const std::string serverVersion =
        serverVersionSource ? serverVersionSource() : QueryServerVersion(settings);
    Logger::Info(L"伺服器版本: " + WideForMessage(serverVersion) + L" , 目前版本: " +
                 LocalVersionText());
    if (CompareWithLocalVersion(serverVersion) <= 0) {
        Logger::Info(L"版本檢查完成, 無須更新");
        return UpdateOutcome::Continue;
    }

    Logger::Info(L"=== 發現新版本, 開始更新 ===");
    RemoveFileWithRetry(downloadPath, system);
    const std::string address = QueryDownloadAddress(settings);
    DownloadNewVersion(settings, address, downloadPath);
    CheckDownloadedUpdate(settings, downloadPath, serverVersion);
    SwapAndRestart(downloadPath, backupPath, system);
    Logger::Info(L"update success");
    return UpdateOutcome::HandedOver;
}

}  // namespace

UpdateResult CheckAndUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                            const ServerVersionSource& serverVersion) {
    try {
        return {RunUpdate(settings, system, serverVersion), {}};
    } catch (const VelkaUpdateFatalException& error) {
        Logger::Error(L"自動更新失敗: " + error.message());
        return {UpdateOutcome::Fatal, error.message()};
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
