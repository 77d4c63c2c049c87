#pragma once

#include <functional>

#include "update/PackageUpdate.h"
#include "update/SelfUpdate.h"

class QWidget;

namespace velka {

struct DeploymentSettings;

// The update check of a start, run on a worker thread while this (the UI) thread keeps serving
// its events, so that windows repaint. When a newer version downloads, a progress window owned
// by parent shows it; its cancel stops the download. Returns once the check has ended. Should
// the application be quit meanwhile, a running download is cancelled and the end awaited.
UpdateResult CheckAndUpdateWithProgress(const DeploymentSettings& settings,
                                        const UpdateSystem& system, QWidget* parent,
                                        const ServerVersionSource& serverVersion = {});

// The update of the installed package through the system's package manager, run the same way:
// a progress window owned by parent shows the package manager's steps, and its cancel (or the
// application's quit) stops what can still be stopped.
PackageUpdateResult UpdatePackageWithProgress(const PackageManager& packages,
                                              const InstalledPackage& package, QWidget* parent);

// Runs work on a worker thread while this (the UI) thread keeps serving its events; returns
// once work has ended. Should the application be quit meanwhile, stop is called and the end of
// work awaited.
void RunBesideEventLoop(const std::function<void()>& work, const std::function<void()>& stop);

}  // namespace velka
