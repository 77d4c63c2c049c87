/*
 * Deletes the log file at start when it is larger than kMaxLogFileBytes; an unset path or a
 * missing file is left alone, and a failed delete is reported to the event sink with the system's
 * error text.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "support/EventSink.h"
#include "support/Logger.h"
#include "support/ProtectedFiles.h"
#include "support/TextEncoding.h"

namespace velka {

void RemoveOversizedLog() {
    const std::string path = Logger::Path();
    if (path.empty()) {
        return;
    }
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        return;
    }
    if (static_cast<unsigned long long>(st.st_size) <= kMaxLogFileBytes) {
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        // errno is saved before building the message, which could change it.
        const int error = errno;
        ReportEvent("Failed to delete log file: " + path + " - " + std::strerror(error));
    }
}

}  // namespace velka
