#include "update/UpdateSteps.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "settings/DeploymentSettings.h"
#include "support/ExecutablePath.h"
#include "support/FatalError.h"
#include "support/HttpClient.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "support/UniqueFd.h"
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

std::string DownloadFailure() {
    return "新版本檔案下載失敗, 目前版本: " + LocalVersionText();
}

// Whether name, inside folder (AT_FDCWD: as a path), is the regular file open as file itself,
// not a link to it, nor anything put in its place.
bool NamesFile(int folder, const std::string& name, int file) {
    struct stat named = {};
    struct stat open = {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(file, &open) == 0 && S_ISREG(named.st_mode) && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

// Removes the download, as long as its name is still the file this attempt made.
void RemoveDownload(const std::string& downloadPath, int download) {
    if (NamesFile(AT_FDCWD, downloadPath, download)) {
        ::unlink(downloadPath.c_str());
    }
}

[[noreturn]] void RefuseDownload(const std::string& downloadPath, int download,
                                 const std::string& reason) {
    RemoveDownload(downloadPath, download);
    throw FatalError("新版本檔案未通過檢查, 已刪除並略過本次更新: " + Utf8OrLatin1(reason));
}

// The last component of path, which must be a file directly inside folder.
std::string NameInFolder(const std::string& folder, const std::string& path) {
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
        path[folder.size()] != '/' || path.find('/', folder.size() + 1) != std::string::npos) {
        throw std::invalid_argument("not a file beside the executable: " + path);
    }
    return path.substr(folder.size() + 1);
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

ElfTarget ReadElfTarget(int file) {
    ElfTarget target;
    unsigned char header[EI_NIDENT + 4] = {};
    if (file < 0 ||
        ::pread(file, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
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
std::string ElfMismatch(int downloadFile) {
    const ElfTarget download = ReadElfTarget(downloadFile);
    if (!download.isElf) {
        return "it is not an ELF executable";
    }
    const UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    const ElfTarget running = ReadElfTarget(self.get());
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
            throw FatalError("嘗試刪除失敗(" + std::to_string(kRemoveAttempts) + "/" +
                             std::to_string(kRemoveAttempts) + "): " + Utf8OrLatin1(path));
        }
        std::this_thread::sleep_for(system.retryWait);
    }
}

UniqueFd DownloadNewVersion(const DeploymentSettings& settings, const std::string& address,
                            const std::string& downloadPath, UpdateProgress& progress) {
    // A new file of our own: nothing put under the name beforehand (a link, a file someone else
    // holds open) is followed or reused. It is held exclusively, as every file this client
    // creates.
    UniqueFd file(
        ::open(downloadPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        throw FatalError(DownloadFailure() + ", 錯誤訊息: " +
                         Utf8OrLatin1("Failed to create file securely: " + downloadPath +
                                      " (errno " + std::to_string(error) + ")"));
    }
    try {
        HttpClient client(settings.portalTrustAnchorPath);
        client.Download(address, file.get(), downloadPath,
                        [&progress](uint64_t received, uint64_t total) {
                            progress.DownloadProgressed(received, total);
                            return !progress.CancelRequested();
                        });
    } catch (const DownloadCancelled&) {
        RemoveDownload(downloadPath, file.get());
        Logger::Info("使用者取消下載新版本, 已刪除未完成的檔案, 以目前版本繼續啟動");
        return UniqueFd();
    } catch (const std::exception& error) {
        RemoveDownload(downloadPath, file.get());
        throw FatalError(DownloadFailure() + ", 錯誤訊息: " + Utf8OrLatin1(error.what()));
    }
    if (!NamesFile(AT_FDCWD, downloadPath, file.get())) {
        throw FatalError(DownloadFailure());
    }
    Logger::Info("新版本檔案下載成功");
    return file;
}

void CheckDownloadedUpdate(const DeploymentSettings& settings, const std::string& downloadPath,
                           int download, const std::string& announcedVersion) {
    try {
        VerifyUpdateSignature(download, settings.updateTrustAnchorPath);
    } catch (const std::runtime_error& error) {
        RefuseDownload(downloadPath, download, error.what());
    }
    // A signed build for another processor would be swapped in and then never start.
    if (const std::string mismatch = ElfMismatch(download); !mismatch.empty()) {
        RefuseDownload(downloadPath, download, mismatch);
    }
    std::string fileVersion;
    try {
        fileVersion = ReadProductVersion(download);
    } catch (const std::runtime_error& error) {
        RefuseDownload(downloadPath, download, error.what());
    }
    // A genuine but older release must not be replayed as an update.
    if (CompareVersions(fileVersion, announcedVersion) < 0) {
        RefuseDownload(downloadPath, download,
                       "its version " + fileVersion + " is older than the server announced");
    }
    if (::fchmod(download, 0700) != 0) {
        RefuseDownload(downloadPath, download,
                       "it cannot be made executable (errno " + std::to_string(errno) + ")");
    }
    Logger::Info("新版本檔案簽章與版本檢查通過: " + Utf8OrLatin1(fileVersion));
}

void SwapAndRestart(const std::string& downloadPath, UniqueFd download,
                    const std::string& backupPath, const UpdateSystem& system) {
    const std::string executable = system.executablePath();
    const std::string folderPath = FolderOfExecutable(executable);
    const std::string executableName = NameInFolder(folderPath, executable);
    const std::string downloadName = NameInFolder(folderPath, downloadPath);
    const std::string backupName = NameInFolder(folderPath, backupPath);
    const std::string backupFailed =
        "備份舊檔失敗, 略過本次更新。舊路徑: " + Utf8OrLatin1(executable);
    const UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        throw FatalError(backupFailed);
    }
    // Only the file that was checked may become the executable.
    if (!NamesFile(folder.get(), downloadName, download.get())) {
        throw FatalError("新版本檔案在檢查後已被更換, 略過本次更新: " + Utf8OrLatin1(downloadPath));
    }
    // One step, so that the folder holds an executable at every moment: the new one from here
    // on, with the previous one under the download's name until it becomes the backup. A start
    // after a crash in between runs the new version and finds the previous one there, which
    // the next update attempt removes.
    if (system.exchangeFiles(folder.get(), downloadName, executableName) != 0) {
        throw FatalError(backupFailed);
    }
    if (system.renameFile(folder.get(), downloadName, backupName) != 0) {
        if (system.exchangeFiles(folder.get(), downloadName, executableName) == 0) {
            throw FatalError("轉置新檔案失敗, 已還原舊版本, 略過本次更新");
        }
        throw UpdateFatalError("轉置新檔案失敗且舊版本還原失敗, 請手動重新下載用戶端軟體");
    }
    ::fsync(folder.get());  // the swap outlasts a power cut
    // A file that is still open for writing cannot be executed (ETXTBSY).
    download.reset();
    const StartCheck check = system.startExecutable(executable, system.startCheckTime);
    if (check.reported) {
        Logger::Info("新版本已回報啟動成功");
        return;
    }
    // The new version did not come up: the previous one goes back, in one step, so that the
    // user keeps a working client.
    if (system.renameFile(folder.get(), backupName, executableName) == 0) {
        ::fsync(folder.get());
        throw UpdateStartFailed("新版本啟動失敗, 已還原舊版本: " + Utf8OrLatin1(check.failure));
    }
    if (check.error != 0) {
        throw UpdateFatalError("新版本軟體已完成更新但重新啟動失敗, 請手動開啟程式。錯誤碼: " +
                               std::to_string(check.error));
    }
    throw UpdateFatalError("新版本啟動失敗且舊版本還原失敗, 請手動重新下載用戶端軟體");
}

}  // namespace velka
