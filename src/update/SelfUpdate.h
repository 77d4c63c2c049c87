#pragma once

#include <string>

#include "update/UpdateSystem.h"

namespace velka {

struct DeploymentSettings;

// How the update check of a start ended.
enum class UpdateOutcome {
    Continue,  // the start goes on with the running version
    // A newer version exists but the executable's folder is not the user's to change (a
    // package install): show notice, then the start goes on with the running version.
    NewerVersionAvailable,
    HandedOver,  // the new executable runs; this one should quit
    Fatal,       // the executable may not be in place: show fatalMessage, then quit
};

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::Continue;
    std::wstring fatalMessage;
    std::wstring notice;  // for NewerVersionAvailable

    bool EndsApplication() const {
        return outcome == UpdateOutcome::HandedOver || outcome == UpdateOutcome::Fatal;
    }
};

// The update check of every start: asks the portal for the current version and, when it is
// newer than the local one, downloads the new executable, checks its signature and version,
// swaps it in and starts it. When the executable's folder cannot be written it changes nothing
// and only tells the user where the new version comes from. Never throws; whoever runs it shows
// the outcome.
UpdateResult CheckAndUpdate(const DeploymentSettings& settings,
                            const UpdateSystem& system = RealUpdateSystem());

}  // namespace velka
