#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Fakes.h"
#include "StoreFixture.h"
#include "bridge/WebMessageBridge.h"
#include "settings/DeploymentSettings.h"

namespace velka::test {

inline constexpr const char* kPortalOrigin = "https://127.0.0.1:8443";

// The settings the page methods read: the test business number and hash keys.
DeploymentSettings TestSettings();

// The whole bridge with every page method, over the user's stores in a temporary home, a fake
// browser and a scripted window. The log is on; the session (services.session) is the fixture's
// own and starts empty.
class MethodsFixture : public StoreFixture {
  protected:
    MethodsFixture();

    // Posts the request as the portal page would; the reply as the page would parse it, or null
    // when nothing was posted.
    nlohmann::json Send(const nlohmann::json& request);
    std::string Log() const;
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

    // A generated certificate file (user certificate with its chain) at path; its bytes.
    std::string WritePfx(const std::string& path, const std::string& password,
                         const std::string& cn = "王小明", const std::string& serialHex = "1001");

    DeploymentSettings settings = TestSettings();
    FakeBrowserView view;
    ScriptedUserInterface ui;
    BridgeServices services{ui, settings, context};
    WebMessageBridge bridge{services, kPortalOrigin};
};

}  // namespace velka::test
