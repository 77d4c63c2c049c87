#include "update/UpdateSteps.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "portal/PortalAddresses.h"
#include "settings/DeploymentSettings.h"
#include "support/ExecutablePath.h"
#include "support/HttpClient.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "support/UniqueFd.h"
#include "support/VelkaException.h"
#include "update/LocalVersion.h"
#include "update/UpdateProgress.h"
#include "update/UpdateSignature.h"
#include "update/VersionNote.h"
#include "update/Versions.h"

namespace velka {

namespace {

constexpr int kRemoveAttempts = 20;

bool Exists(const std::string& path) {
    struct stat st = {};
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

// The fields of an ELF header that decide whether a file can run where another one runs: the
// class (32 or 64 bit), the byte order and the machine (read in the file's own byte order).
struct ElfTarget {
    bool isElf = false;
    unsigned type = 0;
    unsigned elfClass = 0;
    unsigned byteOrder = 0;
    unsigned machine = 0;
};

ElfTarget ReadElfTarget(const std::string& path) {
    ElfTarget target;
    unsigned char header[EI_NIDENT + 4] = {};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd ||
        ::pread(fd.get(), header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
        std::memcmp(header, ELFMAG, SELFMAG) != 0) {
        return target;
    }
    target.elfClass = header[EI_CLASS];
    target.byteOrder = header[EI_DATA];
    // e_type and e_machine follow the identification, two bytes each, in the file's byte order.
    const auto half = [&](size_t at) {
        return target.byteOrder == ELFDATA2MSB ? unsigned(header[at]) << 8 | header[at + 1]
                                               : unsigned(header[at + 1]) << 8 | header[at];
    };
    target.isElf = true;
    target.type = half(EI_NIDENT);
    target.machine = half(EI_NIDENT + 2);
    return target;
}

std::string Describe(const ElfTarget& target) {
    return "class " + std::to_string(target.elfClass) + ", byte order " +
           std::to_string(target.byteOrder) + ", machine " + std::to_string(target.machine);
}

// Empty when the file can run where this client runs, otherwise why not.
std::string ElfMismatch(const std::string& downloadPath) {
    const ElfTarget download = ReadElfTarget(downloadPath);
    if (!download.isElf) {
        return "it is not an ELF executable";
    }
    const ElfTarget running = ReadElfTarget("/proc/self/exe");
    if (download.elfClass != running.elfClass || download.byteOrder != running.byteOrder ||
        download.machine != running.machine) {
        return "it is built for another machine (" + Describe(download) +
               "; this client: " + Describe(running) + ")";
    }
    // A program, or a position-independent one; not a library or an object file.
    if (download.type != ET_EXEC && download.type != ET_DYN) {
        return "it is not an ELF executable";
    }
    return {};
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

bool DownloadNewVersion(const DeploymentSettings& settings, const std::string& address,
                        const std::string& downloadPath, UpdateProgress& progress) {
    try {
        HttpClient client(settings.portalTrustAnchorPath);
        client.Download(address, downloadPath, [&progress](uint64_t received, uint64_t total) {
            progress.DownloadProgressed(received, total);
            return !progress.CancelRequested();
        });
    } catch (const DownloadCancelled&) {
        ::unlink(downloadPath.c_str());
        Logger::Info(L"使用者取消下載新版本, 已刪除未完成的檔案, 以目前版本繼續啟動");
        return false;
    } catch (const std::exception& error) {
        throw VelkaException(DownloadFailure() + L", 錯誤訊息: " + WideForMessage(error.what()));
    }
    if (!Exists(downloadPath)) {
        throw VelkaException(DownloadFailure());
    }
    Logger::Info(L"新版本檔案下載成功");
    return true;
}

void CheckDownloadedUpdate(const DeploymentSettings& settings, const std::string& downloadPath,
                           const std::string& announcedVersion) {
    try {
        VerifyUpdateSignature(downloadPath, settings.updateTrustAnchorPath);
    } catch (const std::runtime_error& error) {
        RefuseDownload(downloadPath, error.what());
    }
    // A signed build for another processor would be swapped in and then never start.
    if (const std::string mismatch = ElfMismatch(downloadPath); !mismatch.empty()) {
        RefuseDownload(downloadPath, mismatch);
    }
    std::string fileVersion;
    try {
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
    const StartCheck check = system.startExecutable(executable, system.startCheckTime);
    if (check.reported) {
        Logger::Info(L"新版本已回報啟動成功");
        return;
    }
    // The new version did not come up: the previous one goes back, so that the user keeps a
    // working client.
    if (system.renameFile(backupPath, executable) == 0) {
        throw UpdateStartFailed(L"新版本啟動失敗, 已還原舊版本: " + WideForMessage(check.failure));
    }
    if (check.error != 0) {
        throw VelkaUpdateFatalException(
            L"新版本軟體已完成更新但重新啟動失敗, 請手動開啟程式。錯誤碼: " +
            std::to_wstring(check.error));
    }
    throw VelkaUpdateFatalException(L"新版本啟動失敗且舊版本還原失敗, 請手動重新下載用戶端軟體");
}

}  // namespace velka
