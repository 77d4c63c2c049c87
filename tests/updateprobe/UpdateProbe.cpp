// A stand-in client for the update tests. Placed in a folder as the client's executable, with
// velkapc.conf beside it, it reads its version note, runs the update check against the portal
// of the settings and then writes "ran-<version>" into its folder with what happened, so that a
// test sees which build ran and how its update check ended. As the client does, it reports its
// start to a previous version that handed over to it once it has its settings and its log. Built
// with VELKA_PROBE_EXITS_AT_ONCE it stands for a release that cannot start here: it fails before it
// reports anything. A test may shorten how long it waits for the start report of a version it hands
// over to with VELKA_PROBE_START_CHECK_MS (milliseconds).

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "portal/PortalStartQueries.h"
#include "settings/DeploymentSettings.h"
#include "support/CryptoProviders.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "update/LocalVersion.h"
#include "update/SelfUpdate.h"
#include "update/StartReport.h"
#include "update/VersionNote.h"

int main() {
#ifdef VELKA_PROBE_EXITS_AT_ONCE
    return 1;
#endif
    velka::TakeStartReportChannel();
    velka::PrepareCryptoProviders();
    std::string folder;
    std::string report;
    try {
        folder = velka::ExecutableFolder();
        velka::Logger::Init(folder + "/velkapc.log");
        const velka::DeploymentSettings settings = velka::LoadDeploymentSettings(folder);
        // As the client does: the version is asked in the background from the start.
        velka::PortalStartQueries queries(settings);
        velka::ReportStartToPreviousVersion();
        velka::ReadLocalVersion();
        velka::UpdateSystem system = velka::RealUpdateSystem();
        if (const char* wait = std::getenv("VELKA_PROBE_START_CHECK_MS")) {
            system.startCheckTime = std::chrono::milliseconds(std::atol(wait));
        }
        const velka::UpdateResult result =
            velka::CheckAndUpdate(settings, system, velka::ServerVersionFrom(queries, settings));
        report = std::string("ending=") + (result.EndsApplication() ? "1" : "0") +
                 " quit=" + (result.outcome == velka::UpdateOutcome::HandedOver ? "1" : "0") +
                 " error=" + result.fatalMessage + "\n";
    } catch (const std::exception& error) {
        report = std::string("failed: ") + error.what() + "\n";
    }
    std::ofstream(folder + "/ran-" + velka::LocalVersionText()) << report;
    return 0;
}
