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
    request.Step(" 開始查詢 Windows 憑證存放區並取得憑證資訊");
    return ReportDescription(request, GetStoreCertInfo(request.services.store, filter),
                             " 查詢 Windows 憑證存放區失敗",
                             " 已完成查詢 Windows 憑證存放區並取得憑證資訊");
}

}  // namespace

void HandleQueryIECert(BridgeRequest& request) {
    const std::string filter = request.Key("certFilter");
    const std::string& password = request.SecretKey("mima");
    request.FieldFromRequest("certFilter", filter);

    request.Step(" 開始查詢 Windows 憑證存放區並匯出 PFX");
    const Result<std::string> b64 = QueryStoreCertPfx(request.services.store, filter, password);
    request.status.SetStatus(b64.Status());
    request.Step(request.status.Succeeded() ? " 已完成查詢 Windows 憑證存放區並取得 PFX"
                                            : " 查詢 Windows 憑證存放區失敗");
    request.ReplyWithStatus({{"b64pfx", b64.value_or(std::string())}}, false);
}

void HandleGetIECertInfo(BridgeRequest& request) {
    const std::string filter = request.Key("certFilter");
    request.FieldFromRequest("certFilter", filter);
    const CertDescription description = DescribeChosenCertificate(request, filter);
    request.ReplyWithStatus({{"certInfo", description.certInfo}}, false);
}

void HandleCompareIECert(BridgeRequest& request) {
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
        if (certHash.empty()) {
            same = description.serial == certSerial;
        } else {
            const Outcome compared =
                CompareStoreCertHash(request.services.store, filter, certHash, password);
            request.status.SetStatus(compared.Status());
            same = compared.Succeeded();
        }
    }
    if (same) {
        request.Step(" Windows 憑證存放區憑證比對結果: 一致");
    } else {
        request.Step(" Windows 憑證存放區憑證比對結果: 不一致");
        if (request.status.Succeeded()) {
            request.status.SetStatus(StatusCode::StoreCertNotFound);
        }
    }
    request.ReplyWithStatus({{"certInfo", description.certInfo}, {"result", TrueFalse(same)}},
                            false);
}

void HandleImportIECertWithPfxFile(BridgeRequest& request) {
    const std::string& password = request.SecretKey("pfxMima");
    const std::string path = ExpandUserPath(request.Key("userPath"));
    request.Field(kFromRequest, "userPath", path);
    PagePathNamesAFile(request, path);

    request.Step(" 開始將指定路徑 PFX 匯入 Windows 憑證存放區");
    const Outcome imported =
        ImportCertificateFileToStore(request.services.store.stores, path, password);
    request.status.SetStatus(imported.Status());
    if (imported) {
        request.Step(" 已將指定路徑 PFX 匯入 Windows 憑證存放區");
    } else {
        request.Step(" 將指定路徑 PFX 匯入 Windows 憑證存放區失敗", LogLevel::Error);
    }
    request.ReplyWithStatus({{"result", TrueFalse(imported.Succeeded())}}, true);
}

void HandleExportCert(BridgeRequest& request) {
    const std::string filter = request.Key("certFilter");
    const std::string path = ExpandUserPath(request.Key("userPath"));
    const std::string& password = request.SecretKey("pfxMima");
    request.FieldFromRequest("certFilter", filter);
    request.FieldFromRequest("userPath", path);
    PagePathNamesAFile(request, path);

    request.Step(" 開始匯出 PFX");
    request.status.SetStatus(
        ExportStoreCertToFile(request.services.store, filter, path, password).Status());
    if (!request.status.Succeeded()) {
        request.Step(" 匯出 PFX 失敗", LogLevel::Error);
    } else {
        request.Step(" 已完成匯出 PFX");
    }
    request.ReplyWithStatus(nlohmann::json::object(), true);
}

}  // namespace velka
