/*
 * Decides whether the Qt WebEngine runtime is usable and finds running processes of the current
 * user by executable name. IsBrowserRuntimeInstalled requires both an engine version at or above
 * the minimum and an executable helper binary at the path the engine itself would use.
 */
#include "shell/BrowserRuntime.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtWebEngineCore/qtwebenginecoreglobal.h>
#include <QLibraryInfo>
#include <cstdlib>
#include <filesystem>

#include "update/Versions.h"

namespace velka {

namespace {

std::string HelperProcessPath() {
    // The engine itself honours this variable, so the check must look where the engine looks.
    if (const char* path = std::getenv("QTWEBENGINEPROCESS_PATH"); path != nullptr && *path) {
        return path;
    }
    return QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath).toStdString() + "/" +
           kBrowserProcessName;
}

}  // namespace

bool VersionAtLeast(const std::string& version, const std::string& minimum) {
    return CompareVersions(version, minimum) >= 0;
}

bool IsBrowserRuntimeInstalled() {
    const char* version = qWebEngineChromiumVersion();
    return version != nullptr && VersionAtLeast(version, kMinimumBrowserVersion) &&
           ::access(HelperProcessPath().c_str(), X_OK) == 0;
}

bool IsProcessOfUserRunning(const std::string& name) {
    namespace fs = std::filesystem;
    const uid_t me = ::getuid();
    std::error_code ignored;
    // If /proc cannot be opened, the iterator is empty and the result is false.
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        // Only all-digit names are process folders.
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        struct stat st = {};
        // The owner of /proc/<pid> is the process's user.
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) {
            continue;
        }
        // An unreadable exe link yields an empty path, and that process is skipped.
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ignored);
        if (!exe.empty() && ::strcasecmp(exe.filename().c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace velka
