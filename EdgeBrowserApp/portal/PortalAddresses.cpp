/*
 * Builds the portal's base and entry addresses and opens the entry page; the entry query carries a
 * verify number and the identify number computed from it with the same API version and hash key
 * number the query sends.
 */
#include "portal/PortalAddresses.h"

#include "bridge/BrowserView.h"
#include "certificates/VelkaUtil.h"
#include "portal/DeploymentSettings.h"
#include "portal/IdentifyNumbers.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

constexpr const char* kApiVersion = "1.0";
constexpr const char* kEntryHashKeyNo = "2";

// Each byte becomes one wide character unchanged, so only ASCII text comes through intact.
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
           L"&ApiVersion=" + Widen(kApiVersion) + L"&HashKeyNo=" + Widen(kEntryHashKeyNo) +
           L"&VerifyNo=" + Widen(verifyNo) + L"&ReturnParams=&MemberNo=&RAFunc=VelkaPFX" +
           L"&IdentifyNo=" + identifyNo;
}

bool NavigateToPortalEntry(const DeploymentSettings& settings, BrowserView& view) {
    Logger::Info(L"開始導向 Velka 首頁流程");
    // A new verify number is made for every navigation.
    const std::string verifyNo = NewEntryVerifyNo();
    VelkaUtil status;  // a failed digest leaves the identify number empty; the page still loads
    // ApiVersion and HashKeyNo in the query come from the same constants passed here, so the
    // digest and the query carry the same values.
    const std::wstring identifyNo = ComputeIdentifyNo(
        settings.businessNo, verifyNo, kApiVersion, kEntryHashKeyNo, settings.hashKey2, "", status);
    const std::wstring address =
        EntryAddress(PortalBaseAddress(settings), settings.businessNo, verifyNo, identifyNo);
    Logger::Info(L"開始導向 Velka 頁面");
    return view.Navigate(address);
}

}  // namespace velka
