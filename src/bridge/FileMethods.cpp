/*
 * Serves the page methods that read, describe, compare and re-password one certificate file, whose
 * path and password live in the bridge's PortalSession. Each handler reads its keys from the
 * request and logs them. It runs the file operation between start and end step lines and writes
 * the outcome into the request status, which Reply::WithStatus carries to the page. A path the
 * page names becomes the session's file only after a successful read or comparison. Most replies
 * are logged only as path and status.
 */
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

// The step lines of reading and describing a certificate file.
const StepLines kDescribeFile{" 開始查詢指定路徑 PFX 並取得憑證資訊",
                              " 已完成查詢指定路徑 PFX 並取得憑證資訊",
                              " 指定路徑 PFX 取得憑證資訊失敗"};

// Reads a certificate file as Base64 between its step lines; empty when that fails.
std::string ReadFileBase64(BridgeRequest& request, const std::string& path) {
    // Stays empty unless the read succeeds; the status code then records why it failed.
    std::string b64;
    request.Steps(
        {" 開始查詢指定路徑並取得 PFX", " 已完成查詢指定路徑並取得 PFX", " 指定路徑取得 PFX 失敗"},
        [&] {
            Result<std::string> read = ReadCertificateFileBase64(path);
            if (read) {
                b64 = *std::move(read);
            }
            return request.TakeStatus(read.Status());
        });
    return b64;
}

}  // namespace

Reply HandleQueryPfxCert(BridgeRequest& request) {
    // Reads whatever file the session already holds; the page gives no path for this method.
    const std::string path = request.services.session.FilePath();
    const std::string b64 = ReadFileBase64(request, path);
    return Reply::WithStatus({{"b64pfx", b64}, {"userPath", ToSlashPath(path)}})
        .LogOnly(kPathAndStatus);
}

Reply HandleQueryPfxUserPath(BridgeRequest& request) {
    const std::string path = ExpandUserPath(request.Key("userPath"));
    // The expanded path is logged, and a non-UTF-8 path throws here before any read.
    request.FieldFromRequest("userPath", path);
    PagePathNamesAFile(request, path);
    const std::string b64 = ReadFileBase64(request, path);
    // The session takes the path only when the file was read, so a bad path leaves the earlier
    // file in place.
    if (request.status.Succeeded()) {
        request.services.session.SetFilePath(path);
    }
    return Reply::WithStatus({{"b64pfx", b64}, {"userPath", path}}).LogOnly(kPathAndStatus);
}

Reply HandleGetPfxCertInfo(BridgeRequest& request) {
    const PortalSession& session = request.services.session;
    const std::string path = session.FilePath();
    CertDescription description;
    // Without both a file and a password, nothing is opened and the reply carries PfxParseFailed
    // with an empty certInfo object.
    if (session.HoldsFileAndPassword()) {
        description = DescribeInSteps(request, kDescribeFile, [&] {
            // The stored password is copied into a local that WipeOnExit guards for the lambda's
            // scope.
            std::string password = session.OpenPassword();
            const WipeOnExit wipe(password);
            return ReadCertificateFileInfo(path, password);
        });
    } else {
        request.status.SetStatus(StatusCode::PfxParseFailed);
    }
    return Reply::WithStatus({{"certInfo", description.certInfo}, {"userPath", ToSlashPath(path)}})
        .LogOnly(kPathAndStatus);
}

Reply HandleChangePfxMima(BridgeRequest& request) {
    const std::string path = request.services.session.FilePath();
    const std::string& oldPassword = request.SecretKey("oldMima");
    const std::string& newPassword = request.SecretKey("newMima");
    // sn is optional; when it is missing, an empty serial is passed on and logged.
    const std::string serial = request.body.contains("sn") ? request.Key("sn") : std::string();
    request.FieldFromRequest("sn", serial);

    const bool changed = request.Steps(
        {" 開始變更 PFX 密碼", " 已完成變更 PFX 密碼", " 變更 PFX 密碼失敗", LogLevel::Error}, [&] {
            return request.TakeStatus(
                ChangeCertificateFilePassword(path, oldPassword, newPassword, serial).Status());
        });
    // The session keeps the old password unless the change succeeded, so later reads of this file
    // still open it.
    if (changed) {
        request.services.session.SetPassword(newPassword);
    }
    return Reply::WithStatus({{"userPfxPath", ToSlashPath(path)}});
}

Reply HandleComparePfxCert(BridgeRequest& request) {
    const std::string certHash = request.Key("certHash");
    const std::string certSerial = request.Key("certSerial");
    const std::string path = request.Key("userPfxPath");
    const std::string& password = request.SecretKey("mima");
    request.FieldFromRequest("certHash", certHash);
    request.FieldFromRequest("certSerial", certSerial);
    request.FieldFromRequest("userPfxPath", path);
    PagePathNamesAFile(request, path);

    // The file is read and parsed once: its hash comes with its description.
    std::string fileHash;
    const CertDescription description = DescribeInSteps(
        request, kDescribeFile, [&] { return ReadCertificateFileInfo(path, password, &fileHash); });
    bool same = false;
    if (request.status.Succeeded()) {
        request.Step(" 開始比對指定路徑 PFX 憑證");
        // An empty certHash selects the serial comparison, which leaves the status untouched; a
        // given hash is compared with the file's hash and sets Success or PfxCompareFailed
        // directly.
        if (certHash.empty()) {
            same = description.serial == certSerial;
        } else {
            same = fileHash == certHash;
            request.status.SetStatus(same ? StatusCode::Success : StatusCode::PfxCompareFailed);
        }
    }
    // Only a match makes this file and password the session's; on a mismatch after a successful
    // read the status becomes PfxCompareFailed, while an earlier failure code is kept.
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
    return Reply::WithStatus({{"certInfo", description.certInfo},
                              {"result", TrueFalse(same)},
                              {"userPath", path}})
        .LogOnly(kPathAndStatus);
}

// Stores the page's password without checking it against any file; later reads and descriptions of
// the session's file use it.
Reply HandleSetCertMima(BridgeRequest& request) {
    const std::string& password = request.SecretKey("mima");
    request.Step(" 開始設定憑證密碼");
    request.services.session.SetPassword(password);
    request.Step(" 已設定憑證密碼");
    return Reply::WithStatus();
}

}  // namespace velka
