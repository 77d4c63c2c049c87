#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace velka {

// Whether the user may create and rename files in folder (false for a package install, whose
// folder belongs to root).
bool CanWriteFolder(const std::string& folder);

// What the update does to the system outside its own files: where the running executable is,
// whether its folder may be changed, renaming files, starting the new executable, waiting
// between attempts. Tests replace parts.
struct UpdateSystem {
    std::function<std::string()> executablePath;
    // 0 on success, otherwise the errno value.
    std::function<int(const std::string& from, const std::string& to)> renameFile;
    // Starts the executable with no arguments, the same environment and working folder;
    // 0 on success, otherwise the errno value.
    std::function<int(const std::string& executable)> startExecutable;
    std::chrono::milliseconds retryWait{500};
    std::function<bool(const std::string& folder)> canWriteFolder = &CanWriteFolder;
};

// The real system: /proc/self/exe, rename(2), posix_spawn, access(2).
UpdateSystem RealUpdateSystem();

}  // namespace velka
