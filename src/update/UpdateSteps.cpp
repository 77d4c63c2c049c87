#include "update/UpdateSteps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "portal/PortalAddresses.h"
#include "settings/DeploymentSettings.h"
#include "support/ExecutablePath.h"
#include "support/HttpClient.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "support/VelkaException.h"
#include "update/LocalVersion.h"
#include "update/UpdateSignature.h"
#include "update/VersionNote.h"
#include "update/Versions.h"

namespace velka {

namespace {

constexpr int kRemoveAttempts = 20;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string UpdateAddress(const DeploymentSettings& settings, const wchar_t* path) {
    return WideToAnsi(StripBlanks(PortalBaseAddress(settings)) + path);
}

std::wstring DownloadFailure() {
    return L"新版本檔案下載失敗, 目前版本: " + LocalVersionText();
}

[[noreturn]] void RefuseDownload(const std::string& downloadPath, const std::string& reason) {
    ::unlink(downloadPath.c_str());
    throw VelkaException(L"新版本檔案未通過檢查, 已刪除並略過本次更新: " + WideForMessage(reason));
}

}  // namespace

void RemoveFileWithRetry(const std::string& path, const UpdateSystem& system) {
    for (int attempt = 1; Exists(path); ++attempt) {
        if (::unlink(path.c_str()) == 0) {
            return;
        }
        if (attempt == kRemoveAttempts) {
            throw VelkaException(L"嘗試刪除失敗(" + std::to_wstring(kRemoveAttempts) + L"/" +
                                 std::to_wstring(kRemoveAttempts) + L"): " + WideForMessage(path));
        }
        std::this_thread::sleep_for(system.retryWait);
    }
}

std::string QueryServerVersion(const DeploymentSettings& settings) {
    HttpClient client(settings.portalTrustAnchorPath);
    return QueryServerVersion(settings, client);
}

std::string QueryServerVersion(const DeploymentSettings& settings, HttpClient& client) {
    return client.Get(UpdateAddress(settings, L"/velkapfx/version"));
}

std::string QueryDownloadAddress(const DeploymentSettings& settings) {
    HttpClient client(settings.portalTrustAnchorPath);
    std::string address =
        StripBlanks(client.Get(UpdateAddress(settings, L"/velkapfx/AtPcFileUrl")));
    address.erase(std::remove_if(address.begin(), address.end(),
                                 [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; }),
                  address.end());
    return address;
}

void DownloadNewVersion(const DeploymentSettings& settings, const std::string& address,
                        const std::string& downloadPath) {
    try {
        HttpClient client(settings.portalTrustAnchorPath);
        client.Download(address, downloadPath);
    } catch (const std::exception& error) {
        throw VelkaException(DownloadFailure() + L", 錯誤訊息: " + WideForMessage(error.what()));
    }
    if (!Exists(downloadPath)) {
        throw VelkaException(DownloadFailure());
    }
    Logger::Info(L"新版本檔案下載成功");
}

void CheckDownloadedUpdate(const DeploymentSettings& settings, const std::string& downloadPath,
                           const std::string& announcedVersion) {
    std::string fileVersion;
    try {
        VerifyUpdateSignature(downloadPath, settings.updateTrustAnchorPath);
        fileVersion = ReadProductVersion(downloadPath);
    } catch (const std::runtime_error& error) {
        RefuseDownload(downloadPath, error.what());
    }
    // A genuine but older release must not be replayed as an update.
    if (CompareVersions(fileVersion, announcedVersion) < 0) {
        RefuseDownload(downloadPath,
                       "its version " + fileVersion + " is older than the server announced");
    }
    if (::chmod(downloadPath.c_str(), 0700) != 0) {
        RefuseDownload(downloadPath,
                       "it cannot be made executable (errno " + std::to_string(errno) + ")");
    }
    Logger::Info(L"新版本檔案簽章與版本檢查通過: " + WideForMessage(fileVersion));
}

void SwapAndRestart(const std::string& downloadPath, const std::string& backupPath,
                    const UpdateSystem& system) {
    const std::string executable = system.executablePath();
    if (system.renameFile(executable, backupPath) != 0) {
        throw VelkaException(L"備份舊檔失敗, 略過本次更新。舊路徑: " + WideForMessage(executable));
    }
    if (system.renameFile(downloadPath, executable) != 0) {
        if (system.renameFile(backupPath, executable) == 0) {
            throw VelkaException(L"轉置新檔案失敗, 已還原舊版本, 略過本次更新");
        }
        throw VelkaUpdateFatalException(
            L"轉置新檔案失敗且舊版本還原失敗, 請手動重新下載用戶端軟體");
    }
    if (const int error = system.startExecutable(executable); error != 0) {
        throw VelkaUpdateFatalException(
            L"新版本軟體已完成更新但重新啟動失敗, 請手動開啟程式。錯誤碼: " +
            std::to_wstring(error));
    }
}

}  // namespace velka
