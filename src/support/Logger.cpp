#include "support/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "support/EventSink.h"
#include "support/ProtectedFiles.h"
#include "support/TextEncoding.h"
#include "support/UniqueFd.h"

namespace velka {

namespace {

std::mutex g_writeLock;
std::string g_logPath;  // UTF-8; empty until Init
// The log file, kept open between lines (append mode) with its identity on disk; both guarded by
// g_writeLock.
UniqueFd g_logFile;
dev_t g_logDevice = 0;
ino_t g_logInode = 0;

// The open log file, opened again when the path no longer names the file held (removed by the
// size check of a start, this client's or another's, or replaced): lines never go to a file
// that is gone. -1 when it cannot be opened. size gets the file's size, from the same look.
int LogFile(off_t& size) {
    struct stat onDisk = {};
    if (g_logFile && ::stat(g_logPath.c_str(), &onDisk) == 0 && onDisk.st_dev == g_logDevice &&
        onDisk.st_ino == g_logInode) {
        size = onDisk.st_size;
        return g_logFile.get();
    }
    g_logFile.reset(::open(g_logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    struct stat opened = {};
    if (g_logFile && ::fstat(g_logFile.get(), &opened) == 0) {
        g_logDevice = opened.st_dev;
        g_logInode = opened.st_ino;
        size = opened.st_size;
    } else {
        g_logFile.reset();
    }
    return g_logFile.get();
}

std::string LocalTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32] = {};
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
    return buffer;
}

void ReportLoggerException(const char* what) {
    std::string text(what);
    if (text.size() > 1024) {
        text.resize(1024);
    }
    ReportEvent("Logger exception: " + text);
}

std::filesystem::path ParentFolder(const std::string& file) {
    std::filesystem::path parent = std::filesystem::path(file).parent_path();
    // "a/b//c.log" has the parent "a/b/"; trailing separators go, a root stays.
    std::string text = parent.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

const char* LevelWord(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            break;
    }
    return "ERROR";
}

}  // namespace

std::string CutForLog(std::string_view value, size_t limit) {
    if (value.size() <= limit) {
        return std::string(value);  // no more characters than bytes
    }
    // The offsets of the characters up to the one at the limit, the last kNationalIdLength of
    // them kept: where the cut falls and the characters just before it.
    size_t starts[kNationalIdLength] = {};
    size_t characters = 0;
    const auto character = [&](size_t offset) {
        if (characters <= limit) {
            starts[characters % kNationalIdLength] = offset;
        }
        ++characters;
    };
    const auto decoded = [&](uint32_t, size_t offset) { character(offset); };
    DecodeUtf8(value, decoded, character);
    if (characters <= limit) {
        return std::string(value);
    }
    const auto startOf = [&](size_t index) { return starts[index % kNationalIdLength]; };
    // Never through an identity number: its visible start would escape the redaction, which
    // sees only whole numbers.
    size_t cut = startOf(limit);
    for (size_t back = 1; back < kNationalIdLength && back <= limit; ++back) {
        if (LooksLikeNationalId(value.substr(startOf(limit - back)))) {
            cut = startOf(limit - back);
        }
    }
    return std::string(value.substr(0, cut)) + "…（省略 " + std::to_string(value.size() - cut) +
           " 位元組）";
}

void Logger::Init(const std::string& logFilePath) {
    SetPath(logFilePath);
    try {
        const std::filesystem::path folder = ParentFolder(logFilePath);
        if (!folder.empty() && !std::filesystem::exists(folder)) {
            CreateProtectedDirectory(folder.string());
        }
    } catch (const std::exception& e) {
        ReportEvent(std::string("Logger exception: ") + e.what());
    }
    RemoveOversizedLog();
}

void Logger::Write(std::string_view message, LogLevel level) {
    try {
        std::lock_guard<std::mutex> lock(g_writeLock);
        off_t size = 0;
        const int fd = LogFile(size);
        if (fd < 0) {
            return;
        }
        RequireUtf8(message);
        // Redacted before it is cut, so that a cut cannot split an identity number out of view.
        const std::string line =
            "[" + LocalTimeStamp() + "] " + LevelWord(level) + " - " +
            CutForLog(RedactForLog(std::string(message)), kMaxLogMessageChars) + "\n";
        // The size limit holds while the client runs too: a line that would pass it starts the
        // file afresh, as an oversized file is deleted at start.
        if (static_cast<unsigned long long>(size) + line.size() > kMaxLogFileBytes) {
            [[maybe_unused]] const int ignored = ::ftruncate(fd, 0);
        }
        // One write in append mode keeps the line whole when another instance appends at the
        // same time, and hands it to the system before we return.
        [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
    } catch (const std::exception& e) {
        ReportLoggerException(e.what());
    } catch (...) {
        ReportEvent("Logger encountered an unknown exception.");
    }
}

void Logger::Reset() {
    SetPath({});
}

void Logger::SetPath(std::string utf8Path) {
    std::lock_guard<std::mutex> lock(g_writeLock);
    g_logPath = std::move(utf8Path);
    g_logFile.reset();
}

std::string Logger::Path() {
    std::lock_guard<std::mutex> lock(g_writeLock);
    return g_logPath;
}

}  // namespace velka
