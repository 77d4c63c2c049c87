/*
 * Turns a folder into a client installation that points at the running portal. It creates the
 * folder only if it is missing, writes the portal CA and update root certificates as PEM trust
 * anchors, then writes the deployment settings JSON that names both anchors. The settings text
 * holds both revealed hash keys, so it is wiped once it has been written.
 */
#include "DemoInstallation.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "DemoFiles.h"
#include "DemoFolder.h"
#include "settings/DeploymentSettings.h"
#include "support/ProtectedFiles.h"
#include "support/WipeOnExit.h"

namespace velka::demo {
namespace {

// The settings record these bare names with no folder part, so each anchor file sits beside the
// settings file.
constexpr const char* kPortalAnchorFile = "portal-ca.pem";
constexpr const char* kUpdateAnchorFile = "update-ca.pem";

}  // namespace

void WriteDemoInstallation(const std::string& installFolder, const std::string& portalOrigin,
                           const DemoMaterials& materials) {
    const std::filesystem::path folder(installFolder);
    // An existing directory is reused as it is. If creating a missing one fails, the function
    // throws before it writes any file.
    if (!std::filesystem::is_directory(folder) && !CreateProtectedDirectory(installFolder)) {
        throw std::runtime_error("cannot create the installation folder " + installFolder);
    }
    WritePrivateFile(folder / kPortalAnchorFile, CertificatePem(materials.portalCa.cert.get()));
    WritePrivateFile(folder / kUpdateAnchorFile, CertificatePem(materials.updateRoot.cert.get()));
    std::string settings = nlohmann::json{
        {"portalOrigin", portalOrigin},
        {"businessNo", materials.businessNo},
        {"hashKey1", materials.hashKey1.reveal()},
        {"hashKey2", materials.hashKey2.reveal()},
        {"updateTrustAnchor", kUpdateAnchorFile},
        {"portalTrustAnchor",
         kPortalAnchorFile}}.dump(2);
    // Written last: scripts wait for it as the sign that the portal is listening.
    WritePrivateFile(folder / kDeploymentSettingsFileName, settings + "\n");
    // The text holds both hash keys in the clear, so it is wiped once it is on disk.
    WipeSecret(settings);
}

}  // namespace velka::demo
