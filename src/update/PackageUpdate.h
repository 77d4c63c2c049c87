#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace velka {

// An installed package of the system's package manager.
struct InstalledPackage {
    std::string id;  // the package manager's identifier of this package and version
    std::string name;
    std::string version;
};

// What the package manager is doing for the update, as the user should read it.
enum class PackageStep {
    Starting,          // the update is being set up
    Authorizing,       // waiting for the administrator's password
    WaitingForOthers,  // another package manager holds the system's package database
    Refreshing,        // reading the package sources anew
    Downloading,
    Installing,  // cannot be cancelled any more
};

// What the user sees of a package update while it runs. Calls come from the thread that runs
// the update. The defaults show nothing and never cancel.
class PackageUpdateProgress {
  public:
    virtual ~PackageUpdateProgress() = default;

    // percent: 0 to 100 of the current step, or -1 when the package manager does not say.
    virtual void Progressed(PackageStep step, int percent) {
        (void)step;
        (void)percent;
    }

    // True once the user has asked to stop. Asked while the update runs.
    virtual bool CancelRequested() { return false; }
};

enum class PackageUpdateEnd {
    Installed,      // the newer version is installed
    NoneAvailable,  // the package sources offer no newer version of the package
    NotAuthorized,  // the administrator's authorization was refused or not given
    Cancelled,
    Failed,
};

struct PackageUpdateResult {
    PackageUpdateEnd end = PackageUpdateEnd::Failed;
    std::string version;  // with Installed: the version now installed
    std::string detail;   // with Failed: what the package manager said
};

// The package manager cannot be reached: it is not installed, or there is no system bus.
class PackageManagerUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The system's package manager as the update of a package install needs it. Both calls block,
// take their time (the package manager may first have to start) and belong on a worker thread.
// Tests stand in.
struct PackageManager {
    // The installed package that holds the file at path; nullopt when none does. Throws
    // PackageManagerUnavailable when the package manager cannot be asked.
    std::function<std::optional<InstalledPackage>(const std::string& path)> owningPackage;
    // Reads the package sources anew and installs the newest version of package they offer,
    // from trusted (signed) sources only. Never throws.
    std::function<PackageUpdateResult(const InstalledPackage& package,
                                      PackageUpdateProgress& progress)>
        update;
};

// PackageKit on the system bus: the service the desktop's software centre uses, which asks for
// the administrator's password through polkit.
PackageManager PackageKitManager();

}  // namespace velka
