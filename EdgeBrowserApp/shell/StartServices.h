#pragma once

#include <functional>
#include <string>

#include "bridge/BridgeRequest.h"
#include "bridge/BrowserView.h"
#include "portal/DeploymentSettings.h"

namespace velka {

// What the browser host and the start sequence need from the portal session and the
// self-update. The application wires them to the deployment's portal; tests may stand in.
struct StartServices {
    DeploymentSettings settings;    // what the page methods need: business number, hash keys
    std::string portalOrigin;       // documents of this origin may use the bridge
    std::string portalTrustAnchor;  // PEM file for the portal's private CA, may be empty
    std::function<std::wstring()> portalBaseAddress;
    std::function<bool(const std::wstring& baseAddress)> checkPortalConnection;
    std::function<void()> readLocalVersion;  // throws VelkaException when unreadable
    std::function<bool()> checkAndUpdate;    // true: the application is ending
    std::function<bool(BrowserView&)> navigateToPortalEntry;
    std::function<void()> forgetStoredPassword;
    // The page's methods; MethodTable() when unset.
    const std::vector<MethodEntry>* pageMethods = nullptr;
};

}  // namespace velka
