/*
 * Builds the portal's entry address from the deployment's business number, a fresh verify number
 * and the identify number computed from them, then sends the browser there.
 */
#include "bridge/PortalEntry.h"

#include "bridge/BrowserView.h"
#include "portal/IdentifyNumbers.h"
#include "portal/PortalAddresses.h"
#include "portal/PortalProtocol.h"
#include "settings/DeploymentSettings.h"
#include "status/RequestStatus.h"
#include "support/Logger.h"

namespace velka {

bool NavigateToPortalEntry(const DeploymentSettings& settings, BrowserView& view) {
    Logger::Info("開始導向 Velka 首頁流程");
    const std::string verifyNo = NewEntryVerifyNo();
    RequestStatus status;  // a failed digest leaves the identify number empty; the page still loads
    const NumberedHashKey hashKey = HashKey2(settings);
    // No member number is known at entry, so an empty one is passed, unlike the page's own
    // identify-number requests.
    const std::string identifyNo = ComputeIdentifyNo(settings.businessNo, verifyNo, kApiVersion,
                                                     hashKey.number, hashKey.key, "", status);
    const std::string address =
        EntryAddress(PortalBaseAddress(settings), settings.businessNo, verifyNo, identifyNo);
    Logger::Info("開始導向 Velka 頁面");
    return view.Navigate(address);
}

}  // namespace velka
