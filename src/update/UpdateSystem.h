#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "update/StartReport.h"

namespace velka {

// Whether the user may create and rename files in folder (false for a package install, whose
// folder belongs to root).
bool CanWriteFolder(const std::string& folder);

// What the update does to the system outside its own files: where the running executable is,
// whether its folder may be changed, renaming files in it, starting the new executable and
// checking that it came up, reporting this start to a previous version, waiting between
// attempts. Tests replace parts.
struct UpdateSystem {
    std::function<std::string()> executablePath;
    // Renames from to to (replacing to) inside the folder open as folder. 0 on success,
    // otherwise the errno value.
    std::function<int(int folder, const std::string& from, const std::string& to)> renameFile;
    // Swaps the two names (both must exist) inside the folder open as folder in one step, so
    // that neither name is missing at any moment. 0 on success, otherwise the errno value.
    std::function<int(int folder, const std::string& first, const std::string& second)>
        exchangeFiles;
    // Starts the executable with no arguments, the same environment and working folder, and
    // waits up to the limit for it to report that it came up (see StartAndAwaitReport).
    std::function<StartCheck(const std::string& executable, std::chrono::milliseconds limit)>
        startExecutable;
    // Tells a previous version that started this process that this start came up; true when it
    // took the report (see ReportGoodStart).
    std::function<bool()> reportStarted;
    // Whether a previous version took this start's report, whenever it was made; may be unset
    // (see StartWasConfirmed).
    std::function<bool()> startConfirmed;
    std::chrono::milliseconds retryWait{500};
    // Generous: a loaded machine may take many seconds to bring up a window and a browser
    // engine, and a good version rolled back for being slow would be skipped from then on.
    std::chrono::milliseconds startCheckTime{30000};
    std::function<bool(const std::string& folder)> canWriteFolder = &CanWriteFolder;
};

// The real system: /proc/self/exe, renameat(2) and renameat2(2) with RENAME_EXCHANGE,
// posix_spawn with the start report channel, access(2).
UpdateSystem RealUpdateSystem();

}  // namespace velka
