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

// The server's version as the user should read it: its components only.
std::wstring ShownVersion(const std::string& version) {
    std::wstring shown;
    for (const int32_t component : ParseVersion(version)) {
        shown += (shown.empty() ? L"" : L".") + std::to_wstring(component);
    }
    return shown;
}

// A package install: the package manager or the administrator brings the new version.
UpdateResult NewerVersionElsewhere(const std::string& serverVersion, const std::string& folder) {
    const std::wstring version = ShownVersion(serverVersion);
    Logger::Info(L"發現新版本 " + version + L", 但執行檔目錄無法寫入, 不自動更新: " +
                 WideForMessage(folder));
    return {UpdateOutcome::NewerVersionAvailable,
            {},
            L"已有新版本 " + version +
                L" 可供使用。\n本程式由系統管理員或套件管理程式安裝, 無法自行更新; "
                L"請向系統管理員索取新版本, 或以套件管理程式更新。"};
}

UpdateResult RunUpdate(const DeploymentSettings& settings, const UpdateSystem& system) {
    const std::string folder = FolderOfExecutable(system.executablePath());
    const std::string backupPath = folder + "/velkapc.tmp";
    const std::string downloadPath = folder + "/velkapc.dl";
    const bool canUpdate = system.canWriteFolder(folder);

    // The previous run's executable, kept until now in case it was still ending.
    if (canUpdate) {
        RemoveFileWithRetry(backupPath, system);
    }

    Logger::Info(L"查詢 Server Version");
    const std::string serverVersion = QueryServerVersion(settings);
    Logger::Info(L"伺服器版本: " + WideForMessage(serverVersion) + L" , 目前版本: " +
                 LocalVersionText());
    if (CompareWithLocalVersion(serverVersion) <= 0) {
        Logger::Info(L"版本檢查完成, 無須更新");
        return {};
    }
    if (!canUpdate) {
        return NewerVersionElsewhere(serverVersion, folder);
    }

    Logger::Info(L"=== 發現新版本, 開始更新 ===");
    RemoveFileWithRetry(downloadPath, system);
    const std::string address = QueryDownloadAddress(settings);
    DownloadNewVersion(settings, address, downloadPath);
    CheckDownloadedUpdate(settings, downloadPath, serverVersion);
    SwapAndRestart(downloadPath, backupPath, system);
    Logger::Info(L"update success");
    return {UpdateOutcome::HandedOver, {}, {}};
}

}  // namespace

UpdateResult CheckAndUpdate(const DeploymentSettings& settings, const UpdateSystem& system) {
    try {
        return RunUpdate(settings, system);
    } catch (const VelkaUpdateFatalException& error) {
        Logger::Error(L"自動更新失敗: " + error.message());
        return {UpdateOutcome::Fatal, error.message(), {}};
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
