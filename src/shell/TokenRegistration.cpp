/*
 * Finds the velkapc-certs tool and starts its register or unregister run in the background. It
 * returns a function that later waits for the run and logs a late or failed end. When the tool is
 * missing or cannot be started, the problem is logged at once and a function that does nothing is
 * returned, so the caller can always call the result.
 */
#include "shell/TokenRegistration.h"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "support/BackgroundProgram.h"
#include "support/ExecutablePath.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

void Log(const std::string& message, LogLevel level) {
    Logger::Write("NSS 模組註冊: " + message, level);
}

}  // namespace

std::string FindCertTool(const std::string& clientFolder) {
    // Candidates are tried in order: the client's own folder first, then the bin folder two levels
    // up. The first one this process may execute wins.
    for (const std::string& candidate :
         {clientFolder + "/velkapc-certs", clientFolder + "/../../bin/velkapc-certs"}) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::function<void()> StartTokenRegistration(const std::string& toolPath, bool registrationOn,
                                             int limitSeconds) {
    const char* command = registrationOn ? "register" : "unregister";
    if (toolPath.empty()) {
        Log("找不到 velkapc-certs, 無法處理憑證模組的註冊", LogLevel::Warn);
        return [] {};
    }
    int error = 0;
    // The optional is held through a shared_ptr so that the returned function, which can be
    // copied, owns the running program's handle until it is called.
    auto program = std::make_shared<std::optional<BackgroundProgram>>(
        BackgroundProgram::Start(toolPath, {command}, error));
    if (!*program) {
        Log("無法啟動 " + Utf8OrLatin1(toolPath) + " (errno " + std::to_string(error) + ")",
            LogLevel::Error);
        return [] {};
    }
    return [program, command, limitSeconds] {
        const std::optional<int> status = (*program)->WaitFor(std::chrono::seconds(limitSeconds));
        const std::string what = "velkapc-certs " + Utf8OrLatin1(command);
        // An empty status means the time limit passed. Any other status is checked for a normal
        // exit with code 0. For example, exit code 3 gives a raw status of 768, which is logged as
        // is. A run killed by a signal fails WIFEXITED.
        if (!status) {
            Log(what + " 未於 " + std::to_string(limitSeconds) +
                    " 秒內結束, 內嵌瀏覽器可能尚未取得憑證模組",
                LogLevel::Warn);
        } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            Log(what + " 未成功結束 (狀態 " + std::to_string(*status) + ")", LogLevel::Warn);
        }
    };
}

}  // namespace velka
