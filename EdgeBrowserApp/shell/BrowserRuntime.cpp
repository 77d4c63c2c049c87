/*
 * Decides whether the Qt WebEngine runtime is usable, by its Chromium version and a runnable
 * helper executable, and whether any process of the current user runs a given executable.
 */
#include "shell/BrowserRuntime.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtWebEngineCore/qtwebenginecoreglobal.h>
#include <QLibraryInfo>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace velka {

namespace {

// Splits dotted decimal text into numbers: "1.2.3" gives {1, 2, 3}; "", ".1", "1..2", "1.x" and a
// number too large for unsigned long give nothing, while a trailing dot is accepted, "1." giving
// {1}.
std::optional<std::vector<unsigned long>> ParseDotted(const std::string& text) {
    std::vector<unsigned long> parts;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        unsigned long value = 0;
        auto [next, error] = std::from_chars(p, end, value);
        if (error != std::errc() || next == p) {
            return std::nullopt;
        }
        parts.push_back(value);
        p = next;
        // The post-increment steps over the separator.
        if (p < end && *p++ != '.') {
            return std::nullopt;
        }
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    return parts;
}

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
    const auto have = ParseDotted(version);
    const auto need = ParseDotted(minimum);
    if (!have || !need) {
        return false;
    }
    // Missing parts count as zero, so "1.2" equals "1.2.0", and parts compare as numbers, so
    // "1.10" beats "1.9"; unparsable text on either side gives false.
    const size_t count = std::max(have->size(), need->size());
    for (size_t i = 0; i < count; ++i) {
        const unsigned long a = i < have->size() ? (*have)[i] : 0;
        const unsigned long b = i < need->size() ? (*need)[i] : 0;
        if (a != b) {
            return a > b;
        }
    }
    return true;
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
    // If /proc cannot be opened the loop does not run and the answer is false.
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        struct stat st {};
        // Only numeric entries owned by the current user are considered.
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) {
            continue;
        }
        // Executable links that cannot be read give an empty path and are skipped; the file name
        // compares without regard to case.
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ignored);
        if (!exe.empty() && ::strcasecmp(exe.filename().c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace velka
