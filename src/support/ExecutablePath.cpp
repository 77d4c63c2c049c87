/*
 * Finds the running program's own path by reading the /proc/self/exe link and derives its folder
 * from that path; both functions throw FatalError when they cannot.
 */
#include "support/ExecutablePath.h"

#include <unistd.h>

#include <vector>

#include "support/FatalError.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

constexpr size_t kFirstBufferSize = 260;
constexpr size_t kLastBufferSize = 33'280;

}  // namespace

std::string CurrentExePath() {
    // Doubling from 260 gives eight tries, the last at 33,280 bytes; a path that still fills that
    // buffer throws.
    for (size_t size = kFirstBufferSize; size <= kLastBufferSize; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0) {
            throw FatalError("取得目前執行檔路徑失敗, GetModuleFileNameW");
        }
        // A result that fills the buffer may have been cut short.
        if (static_cast<size_t>(length) < buffer.size()) {
            // readlink adds no terminating zero, so the returned length bounds the string.
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
    }
    throw FatalError("取得目前執行檔路徑失敗, 路徑長度超出上限");
}

std::string FolderOfExecutable(const std::string& executablePath) {
    const size_t slash = executablePath.rfind('/');
    if (slash == std::string::npos) {
        throw FatalError("取得目前執行檔目錄失敗: " + Utf8OrLatin1(executablePath));
    }
    // Everything before the last slash, e.g. "/opt/app/bin/tool" gives "/opt/app/bin".
    return executablePath.substr(0, slash);
}

}  // namespace velka
