#include "bridge/FileMethods.h"

#include "bridge/BridgeLog.h"
#include "bridge/CertDescription.h"
#include "bridge/PagePaths.h"
#include "certificates/CertificateFileLocations.h"
#include "certificates/CertificateFileReading.h"
#include "certificates/CertificateFileWriting.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

// The values logged after an omitted reply of these methods.
const std::vector<std::string> kPathAndStatus{"userPath", "errorCode", "errorMsg"};

// Reads and describes a certificate file; the description stays "{}" when that fails.
CertDescription DescribeFile(BridgeRequest& request, const std::string& path,
                             const std::string& password, const char* failureStep,
                             std::string* sha256Hex = nullptr) {
    return ReportDescription(request, ReadCertificateFileInfo(path, password, sha256Hex),
                             failureStep, " 已完成查詢指定路徑 PFX 並取得憑證資訊");
}

}  // namespace

void HandleQueryPfxCert(BridgeRequest& request) {
    const std::string path = request.services.session.FilePath();
    request.Step(" 開始查詢指定路徑並取得 PFX");
    const Result<std::string> b64 = ReadCertificateFileBase64(path);
    request.status.SetStatus(b64.Status());
    request.Step(request.status.Succeeded() ? " 已完成查詢指定路徑並取得 PFX"
                                            : " 指定路徑取得 PFX 失敗");
    request.ReplyWithStatus(
        {{"b64pfx", b64.value_or(std::string())}, {"userPath", ToSlashPath(path)}}, false,
        kPathAndStatus);
}

void HandleQueryPfxUserPath(BridgeRequest& request) {
    const std::string path = ExpandUserPath(request.Key("userPath"));
    request.FieldFromRequest("userPath", path);
    PagePathNamesAFile(request, path);
    request.Step(" 開始查詢指定路徑並取得 PFX");
    const Result<std::string> b64 = ReadCertificateFileBase64(path);
    request.status.SetStatus(b64.Status());
    if (!request.status.Succeeded()) {
        request.Step(" 指定路徑取得 PFX 失敗");
    } else {
        request.Step(" 已完成查詢指定路徑並取得 PFX");
        request.services.session.SetFilePath(path);
    }
    request.ReplyWithStatus({{"b64pfx", b64.value_or(std::string())}, {"userPath", path}}, false,
                            kPathAndStatus);
}

void HandleGetPfxCertInfo(BridgeRequest& request) {
    const PortalSession& session = request.services.session;
    const std::string path = session.FilePath();
    CertDescription description;
    if (session.HoldsFileAndPassword()) {
        request.Step(" 開始查詢指定路徑 PFX 並取得憑證資訊");
        std::string password = session.OpenPassword();
        description = DescribeFile(request, path, password, " 指定路徑 PFX 取得憑證資訊失敗");
        WipeSecret(password);
    } else {
        request.status.SetStatus(StatusCode::PfxParseFailed);
    }
    request.ReplyWithStatus({{"certInfo", description.certInfo}, {"userPath", ToSlashPath(path)}},
                            false, kPathAndStatus);
}

void HandleChangePfxMima(BridgeRequest& request) {
    const std::string path = request.services.session.FilePath();
    const std::string& oldPassword = request.SecretKey("oldMima");
    const std::string& newPassword = request.SecretKey("newMima");
    const std::string serial = request.body.contains("sn") ? request.Key("sn") : std::string();
    request.FieldFromRequest("sn", serial);

    request.Step(" 開始變更 PFX 密碼");
    request.status.SetStatus(
        ChangeCertificateFilePassword(path, oldPassword, newPassword, serial).Status());
    if (!request.status.Succeeded()) {
        request.Step(" 變更 PFX 密碼失敗", LogLevel::Error);
    } else {
        request.Step(" 已完成變更 PFX 密碼");
        request.services.session.SetPassword(newPassword);
    }
    request.ReplyWithStatus({{"userPfxPath", ToSlashPath(path)}}, true);
}

void HandleComparePfxCert(BridgeRequest& request) {
    const std::string certHash = request.Key("certHash");
    const std::string certSerial = request.Key("certSerial");
    const std::string path = request.Key("userPfxPath");
    const std::string& password = request.SecretKey("mima");
    request.FieldFromRequest("certHash", certHash);
    request.FieldFromRequest("certSerial", certSerial);
    request.FieldFromRequest("userPfxPath", path);
    PagePathNamesAFile(request, path);

    request.Step(" 開始查詢指定路徑 PFX 並取得憑證資訊");
    // The file is read and parsed once: its hash comes with its description.
    std::string fileHash;
    const CertDescription description =
        DescribeFile(request, path, password, " 指定路徑 PFX 取得憑證資訊失敗", &fileHash);
    bool same = false;
    if (request.status.Succeeded()) {
        request.Step(" 開始比對指定路徑 PFX 憑證");
        if (certHash.empty()) {
            same = description.serial == certSerial;
        } else {
            same = fileHash == certHash;
            request.status.SetStatus(same ? StatusCode::Success : StatusCode::PfxCompareFailed);
        }
    }
    if (same) {
        request.Step(" 指定路徑 PFX 憑證比對結果: 一致");
        request.services.session.SetPassword(password);
        request.services.session.SetFilePath(path);
    } else {
        request.Step(" 指定路徑 PFX 憑證比對結果: 不一致");
        if (request.status.Succeeded()) {
            request.status.SetStatus(StatusCode::PfxCompareFailed);
        }
    }
    request.ReplyWithStatus(
        {{"certInfo", description.certInfo}, {"result", TrueFalse(same)}, {"userPath", path}},
        false, kPathAndStatus);
}

void HandleSetCertMima(BridgeRequest& request) {
    const std::string& password = request.SecretKey("mima");
    request.Step(" 開始設定憑證密碼");
    request.services.session.SetPassword(password);
    request.Step(" 已設定憑證密碼");
    request.ReplyWithStatus(nlohmann::json::object(), true);
}

}  // namespace velka
