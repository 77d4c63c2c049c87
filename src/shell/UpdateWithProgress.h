#pragma once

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

}  // namespace velka
