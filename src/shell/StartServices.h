#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bridge/BrowserView.h"
#include "bridge/MethodTable.h"
#include "bridge/PortalSession.h"

namespace velka {

class CertificateStores;
struct DeploymentSettings;

// What the browser host and the start sequence need from the portal session and the
// self-update. The application wires them to the deployment's portal; tests may stand in.
struct StartServices {
    // What the page's methods work with; both must outlive the browser host.
    const DeploymentSettings* settings = nullptr;
    CertificateStores* stores = nullptr;
    std::string portalOrigin;  // documents of this origin may use the bridge
    // Other origins the main window may show (without the page API).
    std::vector<std::string> extraNavigationOrigins;
    std::string portalTrustAnchor;  // PEM file for the portal's private CA, may be empty
    std::function<std::string()> portalBaseAddress;
    std::function<bool(const std::string& baseAddress)> checkPortalConnection;
    // Gives up the portal's network work still running in the background: a connection check
    // still pending answers "not reached" within about a second. Called when the window goes;
    // may be unset, and then a pending check is waited for.
    std::function<void()> abandonPortalWork;
    // Tells a previous version that handed over to this start, if one did, that it came up.
    // Made once the window and the browser engine exist, before anything waits on the network.
    // May be unset.
    std::function<void()> reportStart;
    // Starts making the store's token known to the user's NSS databases; the function it returns
    // waits, bounded, until that has ended, and runs before the browser's first load (the engine
    // reads ~/.pki/nssdb then). May be unset.
    std::function<std::function<void()>()> startTokenRegistration;
    std::function<void()> readLocalVersion;  // throws FatalError when unreadable
    std::function<bool()> checkAndUpdate;    // true: the application is ending
    std::function<bool(BrowserView&)> navigateToPortalEntry;
    // Empties the bridge's session (its certificate file and password) when the browser closes.
    std::function<void(PortalSession&)> forgetStoredPassword;
    // Opens a web address that is not the portal's in the user's default browser.
    std::function<void(const std::string& url)> openInDefaultBrowser;
    // The page's methods; MethodTable() when unset.
    const std::vector<MethodEntry>* pageMethods = nullptr;
};

}  // namespace velka
