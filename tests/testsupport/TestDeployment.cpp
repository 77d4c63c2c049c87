/*
 * Writes a deployment folder and loads it back through LoadDeploymentSettings, so the test gets
 * settings that passed the loader's own checks.
 */
#include "TestDeployment.h"

#include <nlohmann/json.hpp>

#include "TempHome.h"

namespace velka::test {

DeploymentSettings WriteTestDeployment(const std::string& folder, const std::string& portalOrigin,
                                       const std::string& portalCaPem,
                                       const std::string& updateCaPem) {
    nlohmann::json conf{{"portalOrigin", portalOrigin},
                        {"businessNo", kTestBusinessNo},
                        {"hashKey1", kTestHashKey1},
                        {"hashKey2", kTestHashKey2},
                        {"updateTrustAnchor", "update-ca.pem"}};
    WriteFileBytes(folder + "/update-ca.pem", updateCaPem);
    // An empty portalCaPem leaves out both the anchor file and the portalTrustAnchor key.
    if (!portalCaPem.empty()) {
        conf["portalTrustAnchor"] = "portal-ca.pem";
        WriteFileBytes(folder + "/portal-ca.pem", portalCaPem);
    }
    WriteFileBytes(folder + "/velkapc.conf", conf.dump(2));
    return LoadDeploymentSettings(folder);
}

}  // namespace velka::test
