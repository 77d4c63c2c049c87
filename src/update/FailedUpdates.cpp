/*
 * Keeps one version text in a file beside the log, written atomically when an update fails and
 * compared at a later start to skip that version.
 */
#include "update/FailedUpdates.h"

#include <unistd.h>

#include <span>

#include "support/ExecutablePath.h"
#include "support/FileBytes.h"
#include "support/Logger.h"
#include "support/ReplaceFile.h"
#include "support/TextEncoding.h"
#include "update/Versions.h"

namespace velka {

namespace {

// A version text is short; anything longer is not ours.
constexpr size_t kMaxRememberedBytes = 256;

}  // namespace

std::string FailedUpdateFile() {
    const std::string log = Logger::Path();
    // The file shares the log's folder: /home/u/.velkapc/velkapc.log gives
    // /home/u/.velkapc/velkapc.failed-update; a log path without a slash gives no file.
    const size_t slash = log.rfind('/');
    return slash == std::string::npos ? std::string()
                                      : log.substr(0, slash) + "/velkapc.failed-update";
}

void RememberFailedUpdate(const std::string& announcedVersion) {
    const std::string path = FailedUpdateFile();
    const auto* bytes = reinterpret_cast<const unsigned char*>(announcedVersion.data());
    // No log folder or a failed write only logs a warning; nothing is thrown.
    if (path.empty() || !ReplaceFileAtomically(path, std::span(bytes, announcedVersion.size()))) {
        Logger::Write("無法記錄啟動失敗的版本: " + Utf8OrLatin1(announcedVersion), LogLevel::Warn);
    }
}

bool IsRememberedFailedUpdate(const std::string& announcedVersion) {
    const std::string path = FailedUpdateFile();
    if (path.empty()) {
        return false;
    }
    const auto bytes = ReadWholeFile(path);
    if (!bytes) {
        return false;
    }
    // Only the first 256 bytes are compared, so a large foreign file cannot make a long version
    // text.
    const std::string remembered(bytes->begin(),
                                 bytes->begin() + std::min(bytes->size(), kMaxRememberedBytes));
    if (CompareVersions(remembered, announcedVersion) == 0) {
        return true;
    }
    // An unreadable answer (an error page, say) is no announcement of another version.
    if (!ParseVersion(announcedVersion).empty()) {
        ::unlink(path.c_str());
    }
    return false;
}

}  // namespace velka
