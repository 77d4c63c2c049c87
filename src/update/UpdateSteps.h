#pragma once

#include <string>

#include "support/FatalError.h"
#include "support/UniqueFd.h"
#include "update/UpdateSystem.h"

namespace velka {

struct DeploymentSettings;
class UpdateProgress;

// The new executable did not come up and the previous one is back in its place: the start goes
// on with the running version, and the user is told.
class UpdateStartFailed : public FatalError {
  public:
    using FatalError::FatalError;
};

// The steps of the self-update (its questions to the portal are in portal/VersionQueries.h).
// Each throws FatalError with the reason; CheckAndUpdate decides what a failure means.

// Deletes the file, trying up to 20 times with a pause between attempts. A missing file is fine.
void RemoveFileWithRetry(const std::string& path, const UpdateSystem& system);

// Downloads the new executable into a new private file made at downloadPath (nothing may be
// there: a name taken meanwhile is a failed download), telling progress how far it got. Returns
// the open file, which the check and the swap go on with. An invalid descriptor when the user
// cancelled it: the partial file is then removed and the cancel logged.
UniqueFd DownloadNewVersion(const DeploymentSettings& settings, const std::string& address,
                            const std::string& downloadPath, UpdateProgress& progress);

// Admits the download (open as download, named downloadPath) as the next executable: its
// signature must chain to the update trust anchor, it must be an ELF executable of the running
// client's class, byte order and machine, and its own version must be at least the one the
// server announced. Everything is read from the open file. A file that fails is deleted. One
// that passes is made executable for its owner (0700).
void CheckDownloadedUpdate(const DeploymentSettings& settings, const std::string& downloadPath,
                           int download, const std::string& announcedVersion);

// Puts the checked download (open as download, still named downloadPath beside the executable)
// in place of the running executable in one exchange, so that the folder never lacks it, and
// keeps the old one as the backup; then starts it and waits for it to report that it came up.
// When it does not, the backup goes back in place and UpdateStartFailed says why. Throws
// FatalError when the old executable is still in place, UpdateFatalError when it
// may not be.
void SwapAndRestart(const std::string& downloadPath, UniqueFd download,
                    const std::string& backupPath, const UpdateSystem& system);

}  // namespace velka
