/*
 * Points the logger at its file, makes the file's folder when missing and removes a log that grew
 * past the size limit; failures are reported as events instead of thrown.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "support/EventSink.h"
#include "support/Logger.h"
#include "support/ProtectedFiles.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

std::filesystem::path ParentFolder(const std::string& file) {
    std::filesystem::path parent = std::filesystem::path(file).parent_path();
    // "a/b//c.log" has the parent "a/b/"; trailing separators go, a root stays.
    std::string text = parent.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace

void Logger::Init(const std::wstring& logFilePath) {
    std::string utf8;
    try {
        utf8 = WideToUtf8(logFilePath);
    } catch (const std::exception& e) {
        ReportEvent(std::string("Logger exception: ") + e.what());
    }
    // A path that failed to convert leaves utf8 empty, so the logger gets an empty path, no folder
    // is made and RemoveOversizedLog returns at once.
    SetPath(utf8);
    try {
        const std::filesystem::path folder = ParentFolder(utf8);
        if (!folder.empty() && !std::filesystem::exists(folder)) {
            CreateProtectedDirectory(folder.string());
        }
    } catch (const std::exception& e) {
        ReportEvent(std::string("Logger exception: ") + e.what());
    }
    RemoveOversizedLog();
}

void RemoveOversizedLog() {
    const std::string path = Logger::Path();
    if (path.empty()) {
        return;
    }
    struct stat st {};
    // A log that does not exist yet is left alone.
    if (::stat(path.c_str(), &st) != 0) {
        return;
    }
    // A file of exactly kMaxLogFileBytes is kept; a larger one is deleted whole rather than
    // trimmed.
    if (static_cast<unsigned long long>(st.st_size) <= kMaxLogFileBytes) {
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        const int error = errno;
        ReportEvent("Failed to delete log file: " + path + " - " + std::strerror(error));
    }
}

}  // namespace velka
