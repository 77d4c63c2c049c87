/*
 * Handlers for the page's requests about certificates in the user's certificate store: exporting
 * one as base64 PFX, describing it, comparing it with a hash or serial, importing a PFX file into
 * the store and exporting to a path. Each reads and logs its members, runs the store operation
 * inside the request's logged steps and returns the status with its result. The replies that carry
 * certificate data or PFX bytes are logged only by their status keys, not in full.
 */
#include "bridge/StoreMethods.h"

#include "bridge/BridgeLog.h"
#include "bridge/CertDescription.h"
#include "bridge/PagePaths.h"
#include "certificates/CertificateFileLocations.h"
#include "certificates/StoreExport.h"
#include "certificates/StoreImport.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

// Describes the chosen store certificate; "{}" when the description failed.
CertDescription DescribeChosenCertificate(BridgeRequest& request, const std::string& filter) {
    return DescribeInSteps(
        request,
        {" 開始查詢 Windows 憑證存放區並取得憑證資訊",
         " 已完成查詢 Windows 憑證存放區並取得憑證資訊", " 查詢 Windows 憑證存放區失敗"},
        [&] { return GetStoreCertInfo(request.services.store, filter); });
}

}  // namespace

Reply HandleQueryIECert(BridgeRequest& request) {
    const std::string filter = request.Key("certFilter");
    const std::string& password = request.SecretKey("mima");
    request.FieldFromRequest("certFilter", filter);

    std::string b64;
    request.Steps({" 開始查詢 Windows 憑證存放區並匯出 PFX",
                   " 已完成查詢 Windows 憑證存放區並取得 PFX", " 查詢 Windows 憑證存放區失敗"},
                  [&] {
                      Result<std::string> pfx =
                          QueryStoreCertPfx(request.services.store, filter, password);
                      if (pfx) {
                          // Only a successful result is moved out; on failure b64 stays empty and
                          // the page gets "" for b64pfx.
                          b64 = *std::move(pfx);
                      }
                      return request.TakeStatus(pfx.Status());
                  });
    // LogOnly keeps the PFX out of the log; only errorCode and errorMsg are logged.
    return Reply::WithStatus({{"b64pfx", b64}}).LogOnly();
}

Reply HandleGetIECertInfo(BridgeRequest& request) {
    const std::string filter = request.Key("certFilter");
    request.FieldFromRequest("certFilter", filter);
    const CertDescription description = DescribeChosenCertificate(request, filter);
    return Reply::WithStatus({{"certInfo", description.certInfo}}).LogOnly();
}

Reply HandleCompareIECert(BridgeRequest& request) {
    const std::string certHash = request.Key("certHash");
    const std::string certSerial = request.Key("certSerial");
    const std::string filter = request.Key("certFilter");
    const std::string& password = request.SecretKey("mima");
    request.FieldFromRequest("certHash", certHash);
    request.FieldFromRequest("certSerial", certSerial);
    request.FieldFromRequest("certFilter", filter);

    const CertDescription description = DescribeChosenCertificate(request, filter);
    bool same = false;
    if (request.status.Succeeded()) {
        request.Step(" 開始比對 Windows 憑證存放區憑證");
        // With no hash, the serial from the description decides and the password is not used;
        // otherwise the store compares the hash and its status decides.
        if (certHash.empty()) {
            same = description.serial == certSerial;
        } else {
            const Outcome compared =
                CompareStoreCertHash(request.services.store, filter, certHash, password);
            request.status.SetStatus(compared.Status());
            same = compared.Succeeded();
        }
    }
    // A mismatch with an otherwise successful status is reported as StoreCertNotFound, while an
    // earlier failure keeps its own code; e.g. serials differ after a good description, so same is
    // false and the status becomes StoreCertNotFound.
    if (same) {
        request.Step(" Windows 憑證存放區憑證比對結果: 一致");
    } else {
        request.Step(" Windows 憑證存放區憑證比對結果: 不一致");
        if (request.status.Succeeded()) {
            request.status.SetStatus(StatusCode::StoreCertNotFound);
        }
    }
    return Reply::WithStatus({{"certInfo", description.certInfo}, {"result", TrueFalse(same)}})
        .LogOnly();
}

Reply HandleImportIECertWithPfxFile(BridgeRequest& request) {
    const std::string& password = request.SecretKey("pfxMima");
    const std::string path = ExpandUserPath(request.Key("userPath"));
    request.Field(kFromRequest, "userPath", path);
    // Not checked: a path with a NUL is logged here and refused by the import, which sets the
    // status.
    PagePathNamesAFile(request, path);

    const bool imported = request.Steps(
        {" 開始將指定路徑 PFX 匯入 Windows 憑證存放區", " 已將指定路徑 PFX 匯入 Windows 憑證存放區",
         " 將指定路徑 PFX 匯入 Windows 憑證存放區失敗", LogLevel::Error},
        [&] {
            return request.TakeStatus(
                ImportCertificateFileToStore(request.services.store.stores, path, password)
                    .Status());
        });
    // result carries the import step's outcome through TrueFalse.
    return Reply::WithStatus({{"result", TrueFalse(imported)}});
}

Reply HandleExportCert(BridgeRequest& request) {
    const std::string filter = request.Key("certFilter");
    const std::string path = ExpandUserPath(request.Key("userPath"));
    const std::string& password = request.SecretKey("pfxMima");
    request.FieldFromRequest("certFilter", filter);
    request.FieldFromRequest("userPath", path);
    PagePathNamesAFile(request, path);

    // Unlike HandleExportCertDlg, the page gives the whole file path: no dialog, and no ".pfx"
    // name is added.
    request.Steps({" 開始匯出 PFX", " 已完成匯出 PFX", " 匯出 PFX 失敗", LogLevel::Error}, [&] {
        return request.TakeStatus(
            ExportStoreCertToFile(request.services.store, filter, path, password).Status());
    });
    return Reply::WithStatus();
}

}  // namespace velka
