/*
 * Handlers for the page's session requests: the application version, two identify-number variants,
 * logout, deleting a saved certificate file and closing the window. Each reads and logs its
 * members through the BridgeRequest and reports failures in request.status, which the frame adds
 * to the reply where asked. Logout and Close answer nothing because the page or the window goes
 * away.
 */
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

// Needs no request member, and the reply carries no status members.
Reply HandleGetVersion(BridgeRequest&) {
    return Reply::Of({{"version", LocalVersionText()}});
}

Reply HandleGetIdentifyNo(BridgeRequest& request) {
    const DeploymentSettings& settings = request.services.settings;
    const std::string verifyNo = NewVerifyNo();
    const std::string memberNo = request.Key("memberNo");
    request.Field(kGenerated, "verifyNo", verifyNo);
    request.FieldFromRequest("memberNo", memberNo);

    // HashKey2, the key the entry page uses too; HandleGenIdentifyNo uses HashKey1.
    const NumberedHashKey hashKey = HashKey2(settings);
    const std::string identifyNo =
        ComputeIdentifyNo(settings.businessNo, verifyNo, kApiVersion, hashKey.number, hashKey.key,
                          memberNo, request.status);
    request.Field(kGenerated, "identifyNo", identifyNo);

    // The identify number goes out whatever the digest's outcome; the status members tell the page
    // whether it holds.
    return Reply::WithStatus({{"identifyNo", identifyNo},
                              {"businessNo", settings.businessNo},
                              {"verifyNo", verifyNo},
                              {"apiVersion", kApiVersion},
                              {"hashKeyNo", hashKey.number},
                              {"raFunc", kRaFunction}});
}

Reply HandleGenIdentifyNo(BridgeRequest& request) {
    const DeploymentSettings& settings = request.services.settings;
    const std::string memberNo = request.Key("memberNo");
    request.FieldFromRequest("memberNo", memberNo);
    const std::string verifyNo = NewVerifyNo();
    request.Field(kGenerated, "verifyNo", verifyNo);

    const NumberedHashKey hashKey = HashKey1(settings);
    std::string identifyNo =
        ComputeIdentifyNo(settings.businessNo, verifyNo, kApiVersion, hashKey.number, hashKey.key,
                          memberNo, request.status);
    request.Field(kGenerated, "identifyNo", identifyNo);
    // Unlike HandleGetIdentifyNo, a failed digest clears the number explicitly, so the page gets
    // an empty identifyNo along with the error status.
    if (!request.status.Succeeded()) {
        request.Step(" 產生 identifyNo 失敗", LogLevel::Error);
        identifyNo.clear();
    } else {
        request.Step(" 已產生 identifyNo");
    }

    return Reply::WithStatus(
        {{"identifyNo", identifyNo}, {"hashKeyNo", hashKey.number}, {"verifyNo", verifyNo}});
}

Reply HandleLogout(BridgeRequest& request) {
    request.Step(" 執行登出流程");
    // Cleared first, so the held path and password are gone before the page is replaced.
    request.services.session.Clear();
    // The page is replaced by the fresh entry page; nothing is answered.
    NavigateToPortalEntry(request.services.settings, request.sender);
    return Reply::None();
}

Reply HandleDelData(BridgeRequest& request) {
    const std::string path = request.Key("userPfxPath");
    // The deletion takes the path as Big5: a path Big5 cannot hold ends the request here.
    const std::string big5Path = Utf8ToBig5(path);
    request.FieldFromRequest("userPfxPath", path);
    // The result is not checked: a path with a NUL gets its ERROR line here, and the deletion
    // below refuses it and sets the status itself.
    PagePathNamesAFile(request, path);
    request.Steps(
        {" 開始刪除 PFX 資料", " 已完成刪除 PFX 資料", " 刪除 PFX 資料失敗", LogLevel::Error},
        [&] { return request.TakeStatus(DeleteCertificateFile(big5Path).Status()); });
    return Reply::WithStatus();
}

Reply HandleClose(BridgeRequest& request) {
    request.Step(" 關閉應用程式");
    // The window's shutdown follows synchronously; nothing is answered.
    request.services.ui.CloseMainWindow();
    return Reply::None();
}

}  // namespace velka
