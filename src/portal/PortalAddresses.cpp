#include "portal/PortalAddresses.h"

#include "portal/PortalProtocol.h"
#include "settings/DeploymentSettings.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

}  // namespace

std::wstring PortalBaseAddress(const DeploymentSettings& settings) {
    return Widen(settings.portalOrigin) + L"/VelkaV2";
}

std::wstring EntryAddress(const std::wstring& baseAddress, const std::string& businessNo,
                          const std::string& verifyNo, const std::wstring& identifyNo) {
    // Every value is letters, digits and full stops, so nothing needs percent-encoding.
    return StripBlanks(baseAddress) + L"/Velka?openerOrigin=&BusinessNo=" + Widen(businessNo) +
           L"&ApiVersion=" + Widen(kApiVersion) + L"&HashKeyNo=" + Widen(kHashKey2No) +
           L"&VerifyNo=" + Widen(verifyNo) + L"&ReturnParams=&MemberNo=&RAFunc=VelkaPFX" +
           L"&IdentifyNo=" + identifyNo;
}

}  // namespace velka
