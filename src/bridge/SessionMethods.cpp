#include "bridge/SessionMethods.h"

#include "bridge/BridgeLog.h"
#include "bridge/PagePaths.h"
#include "bridge/PortalEntry.h"
#include "certificates/CertificateFileDeletion.h"
#include "portal/IdentifyNumbers.h"
#include "portal/PortalAddresses.h"
#include "portal/PortalProtocol.h"
#include "support/TextEncoding.h"
#include "update/LocalVersion.h"

namespace velka {

void HandleGetVersion(BridgeRequest& request) {
    request.Reply({{"version", WideToUtf8Iconv(LocalVersionText())}}, true);
}

void HandleGetIdentifyNo(BridgeRequest& request) {
    const DeploymentSettings& settings = request.services.settings;
    const std::string verifyNo = NewVerifyNo();
    const std::string memberNo = request.Key("memberNo");
    request.Field(kGenerated, L"verifyNo", Utf8ToWide(verifyNo));
    request.FieldFromRequest(L"memberNo", memberNo);

    const NumberedHashKey hashKey = HashKey2(settings);
    const std::wstring identifyNo =
        ComputeIdentifyNo(settings.businessNo, verifyNo, kApiVersion, hashKey.number, hashKey.key,
                          memberNo, request.status);
    request.Field(kGenerated, L"identifyNo", identifyNo);

    request.ReplyWithStatus({{"identifyNo", WideToUtf8Iconv(identifyNo)},
                             {"businessNo", settings.businessNo},
                             {"verifyNo", verifyNo},
                             {"apiVersion", kApiVersion},
                             {"hashKeyNo", hashKey.number},
                             {"raFunc", kRaFunction}},
                            true);
}

void HandleGenIdentifyNo(BridgeRequest& request) {
    const DeploymentSettings& settings = request.services.settings;
    const std::string memberNo = request.Key("memberNo");
    request.FieldFromRequest(L"memberNo", memberNo);
    const std::string verifyNo = NewVerifyNo();
    request.Field(kGenerated, L"verifyNo", Utf8ToWide(verifyNo));

    const NumberedHashKey hashKey = HashKey1(settings);
    std::wstring identifyNo =
        ComputeIdentifyNo(settings.businessNo, verifyNo, kApiVersion, hashKey.number, hashKey.key,
                          memberNo, request.status);
    request.Field(kGenerated, L"identifyNo", identifyNo);
    if (!request.status.Succeeded()) {
        request.Step(L" 產生 identifyNo 失敗", L"ERROR");
        identifyNo.clear();
    } else {
        request.Step(L" 已產生 identifyNo");
    }

    request.ReplyWithStatus({{"identifyNo", WideToUtf8Iconv(identifyNo)},
                             {"hashKeyNo", hashKey.number},
                             {"verifyNo", verifyNo}},
                            true);
}

void HandleLogout(BridgeRequest& request) {
    request.Step(L" 執行登出流程");
    request.services.session.Clear();
    // The page is replaced by the fresh entry page; nothing is answered.
    NavigateToPortalEntry(request.services.settings, request.sender);
}

void HandleDelData(BridgeRequest& request) {
    const std::string path = request.Key("userPfxPath");
    const std::string big5Path = Utf8ToBig5(path);
    request.Field(kFromRequest, L"userPfxPath", Big5ToWide(big5Path));
    PagePathNamesAFile(request, path);
    request.Step(L" 開始刪除 PFX 資料");
    request.status.SetStatus(DeleteCertificateFile(big5Path).Status());
    if (!request.status.Succeeded()) {
        request.Step(L" 刪除 PFX 資料失敗", L"ERROR");
    } else {
        request.Step(L" 已完成刪除 PFX 資料");
    }
    request.ReplyWithStatus(nlohmann::json::object(), true);
}

void HandleClose(BridgeRequest& request) {
    request.Step(L" 關閉應用程式");
    // The window's shutdown follows synchronously; nothing is answered.
    request.services.ui.CloseMainWindow();
}

}  // namespace velka
