#pragma once

#include "bridge/PortalSession.h"
#include "bridge/UserInterface.h"
#include "certificates/StoreSearch.h"
#include "settings/DeploymentSettings.h"

namespace velka {

// What the method handlers may use besides the request itself. Passed in by whoever builds the
// bridge (the main window, or a test).
struct BridgeServices {
    UserInterface& ui;
    const DeploymentSettings& settings;  // business number, hash keys, portal address
    StoreContext store;                  // the user's certificate stores and the clock
    PortalSession session{};             // this bridge's certificate file and its password
};

}  // namespace velka
