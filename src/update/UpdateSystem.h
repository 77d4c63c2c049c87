#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace velka {

// What the update does to the system outside its own files: where the running executable is,
// renaming files, starting the new executable, waiting between attempts. Tests replace parts.
struct UpdateSystem {
    std::function<std::string()> executablePath;
    // 0 on success, otherwise the errno value.
    std::function<int(const std::string& from, const std::string& to)> renameFile;
    // Starts the executable with no arguments, the same environment and working folder;
    // 0 on success, otherwise the errno value.
    std::function<int(const std::string& executable)> startExecutable;
    std::chrono::milliseconds retryWait{500};
};

// The real system: /proc/self/exe, rename(2), posix_spawn.
UpdateSystem RealUpdateSystem();

}  // namespace velka
