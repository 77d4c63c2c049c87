#pragma once

#include <functional>
#include <string>

#include "update/UpdateProgress.h"
#include "update/UpdateSystem.h"

namespace velka {

struct DeploymentSettings;

// How the update check of a start ended.
enum class UpdateOutcome {
    Continue,  // the start goes on with the running version
    // A newer version (newerVersion) exists but the executable's folder is not the user's to
    // change (a package install): the system's package manager brings it, or notice tells the
    // user where it comes from.
    NewerVersionAvailable,
    HandedOver,  // the new executable runs; this one should quit
    Fatal,       // the executable may not be in place: show fatalMessage, then quit
};

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::Continue;
    std::string fatalMessage;
    // With Continue or NewerVersionAvailable: something to tell the user before the start goes on
    // (empty: nothing).
    std::string notice;
    // With NewerVersionAvailable: the portal's version, as the user should read it.
    std::string newerVersion;

    bool EndsApplication() const {
        return outcome == UpdateOutcome::HandedOver || outcome == UpdateOutcome::Fatal;
    }
};

// Gives the server's version answer (or throws what the query threw); empty: the check asks the
// portal itself at the point where it needs the answer.
using ServerVersionSource = std::function<std::string()>;

// What the user is told when a new version was swapped in but did not come up.
inline constexpr char kUpdateRolledBackNotice[] = "新版本無法正常啟動, 已還原並繼續使用目前版本。";

// Reports this start to a previous version that handed over to it and waits for that version's
// answer (see ReportGoodStart); logs a report that was taken. A start makes it as soon as it
// has read its settings, started its log and created its window and browser engine, before
// anything waits on the network: the previous version waits only so long before it puts itself
// back. True when the report was made now and taken.
bool ReportStartToPreviousVersion(const UpdateSystem& system = RealUpdateSystem());

// The update check of every start: reports this start to a previous version that handed over
// to it (unless the start did so before), asks the portal for the current version and, when it is
// newer than the local one (and not a version that failed to start here before), downloads the new
// executable while telling progress, checks its signature, machine and version, swaps it in, starts
// it and waits for it to report that it came up, rolling back when it does not. When the
// executable's folder cannot be written it changes nothing and only tells the user where the new
// version comes from (the caller may offer the system's package manager). Never throws; whoever
// runs it shows the outcome. Calls progress from the thread it runs on.
UpdateResult CheckAndUpdate(const DeploymentSettings& settings,
                            const UpdateSystem& system = RealUpdateSystem(),
                            const ServerVersionSource& serverVersion = {});
UpdateResult CheckAndUpdate(const DeploymentSettings& settings, const UpdateSystem& system,
                            UpdateProgress& progress,
                            const ServerVersionSource& serverVersion = {});

}  // namespace velka
