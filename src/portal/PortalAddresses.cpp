/*
 * Builds the portal addresses from the deployment settings. The base address is the configured
 * origin plus "/VelkaV2", and the entry address adds "/Velka" and a fixed query that carries the
 * protocol constants and the caller's numbers.
 */
#include "portal/PortalAddresses.h"

#include "portal/PortalProtocol.h"
#include "settings/DeploymentSettings.h"
#include "support/TextEncoding.h"

namespace velka {

std::string PortalBaseAddress(const DeploymentSettings& settings) {
    return settings.portalOrigin + "/VelkaV2";
}

std::string EntryAddress(const std::string& baseAddress, const std::string& businessNo,
                         const std::string& verifyNo, const std::string& identifyNo) {
    // Every value is letters, digits and full stops, so nothing needs percent-encoding.
    return StripUtf8Blanks(baseAddress) + "/Velka?openerOrigin=&BusinessNo=" + businessNo +
           "&ApiVersion=" + kApiVersion + "&HashKeyNo=" + kHashKey2No + "&VerifyNo=" + verifyNo +
           "&ReturnParams=&MemberNo=&RAFunc=VelkaPFX" + "&IdentifyNo=" + identifyNo;
}

}  // namespace velka
