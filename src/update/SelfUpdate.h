#pragma once

#include <functional>
#include <string>

#include "update/UpdateSystem.h"

namespace velka {

struct DeploymentSettings;

// How the update check of a start ended.
enum class UpdateOutcome {
    Continue,    // the start goes on with the running version
    HandedOver,  // the new executable runs; this one should quit
    Fatal,       // the executable may not be in place: show fatalMessage, then quit
};

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::Continue;
    std::wstring fatalMessage;

    bool EndsApplication() const { return outcome != UpdateOutcome::Continue; }
};

// Gives the server's version answer (or throws what the query threw); empty: the check asks the
// portal itself at the point where it needs the answer.
using ServerVersionSource = std::function<std::string()>;

// The update check of every start: asks the portal for the current version and, when it is
// newer than the local one, downloads the new executable, checks its signature and version,
// swaps it in and starts it. Never throws; whoever runs it shows the outcome.
UpdateResult CheckAndUpdate(const DeploymentSettings& settings,
                            const UpdateSystem& system = RealUpdateSystem(),
                            const ServerVersionSource& serverVersion = {});

}  // namespace velka
