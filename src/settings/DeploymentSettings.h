#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "support/SecretText.h"

namespace velka {

// What a deployment fixes about the portal: read from velkapc.conf (beside the executable, or in
// /etc/velkapc for a package install), so that no secret lives in the source or the binary.
struct DeploymentSettings {
    // Canonical "https://host[:port]" (CanonicalHttpsOrigin), also the bridge's allowed origin.
    std::string portalOrigin;
    std::string businessNo;             // 8 digits
    SecretText hashKey1, hashKey2;      // 33 hexadecimal characters each
    std::string updateTrustAnchorPath;  // absolute path of the PEM that update signatures chain to
    std::string portalTrustAnchorPath;  // absolute path, empty when not configured
    // Other origins of the firm's own that the main window may show (a login that passes
    // through them), canonical like portalOrigin; never served by the bridge.
    std::vector<std::string> extraNavigationOrigins;
    // Whether the store's token is registered in the user's NSS databases, where the user's
    // browsers find its certificates (velkapc-certs register); false unregisters it.
    bool publishToSharedNssDb = true;
};

// A settings file that is missing, unreadable or wrong. The text names the file or the offending
// key, never a secret value.
class DeploymentSettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kDeploymentSettingsFileName = "velkapc.conf";

// Where a package install keeps velkapc.conf and the trust anchors it names.
inline constexpr const char* kSystemSettingsFolder = "/etc/velkapc";

// The folder whose velkapc.conf the client reads: the executable's folder when the file is there
// (a per-user install), else systemFolder (a package install). Throws DeploymentSettingsError
// naming both places when neither holds the file. Only tests pass another systemFolder.
std::string FindDeploymentSettingsFolder(const std::string& executableFolder,
                                         const std::string& systemFolder = kSystemSettingsFolder);

// Reads velkapc.conf from the folder, the anchors from the same folder; throws
// DeploymentSettingsError on any problem.
DeploymentSettings LoadDeploymentSettings(const std::string& folder);

// Folder of /proc/self/exe; throws FatalError when it cannot be found.
std::string ExecutableFolder();

}  // namespace velka
