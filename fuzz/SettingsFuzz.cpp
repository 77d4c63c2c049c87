// The deployment settings file: every fault is the settings error.
#include "FuzzSupport.h"
#include "settings/DeploymentSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process: the anchor files are written on the first call only, and each run
    // then rewrites just the settings file.
    static const std::string folder = [] {
        velka::test::WriteFileBytes(velka::fuzz::Home() / "update-ca.pem", "anchor");
        velka::test::WriteFileBytes(velka::fuzz::Home() / "portal-ca.pem", "anchor");
        return velka::fuzz::Home().path();
    }();
    velka::test::WriteFileBytes(folder + "/velkapc.conf", velka::fuzz::Text(data, size));
    // Any other exception escapes and ends the run.
    try {
        velka::LoadDeploymentSettings(folder);
    } catch (const velka::DeploymentSettingsError&) {
    }
    return 0;
}
