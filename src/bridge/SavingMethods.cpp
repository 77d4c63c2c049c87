#include "bridge/SavingMethods.h"

#include <filesystem>
#include <optional>

#include "bridge/BridgeLog.h"
#include "bridge/PagePaths.h"
#include "certificates/CertificateFileLocations.h"
#include "certificates/CertificateFileWriting.h"
#include "certificates/StoreExport.h"
#include "certificates/StoreImport.h"
#include "support/ByteText.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

// Dialog set-ups: save mode, may cancel, folder mode, keeps its close box.
LocationDialogSetup SaveWithoutCancel() {
    return {true, false, true, false, {}};
}
LocationDialogSetup SaveMayCancel(std::string initialPath) {
    return {true, true, true, true, std::move(initialPath)};
}
LocationDialogSetup ReadFile() {
    return {false, false, false, true, {}};
}
LocationDialogSetup ReadFolder() {
    return {false, false, true, true, {}};
}

bool IsFolder(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

// The file name to save under, logged as the page's "pcDefaultPfxName".
std::string FileNameFor(BridgeRequest& request) {
    const std::string name = CertificateFileName(request.body);
    request.FieldFromRequest("pcDefaultPfxName", name);
    return name;
}

// Saves the certificate bytes into a folder: the default folder while it exists and the last
// write did not fail for lack of permission, otherwise one the user chooses. Returns the saved
// file's path, or nothing (with the status set) when the user gave up or no folder was usable.
std::optional<std::string> SaveIntoFolder(BridgeRequest& request,
                                          const std::vector<unsigned char>& bytes) {
    LocationDialogSetup dialog = SaveWithoutCancel();
    const std::string defaultFolder = ExpandUserPath(request.Key("userPath"));
    request.FieldFromRequest("userPath", defaultFolder);
    if (!defaultFolder.empty()) {
        CreateFolderChain(defaultFolder);
    }

    for (;;) {
        std::string folder;
        const bool noWriteAccess =
            request.status.errorCode == static_cast<int32_t>(StatusCode::FileWriteFailed);
        if (IsFolder(defaultFolder) && !noWriteAccess) {
            request.Step(" 使用預設路徑儲存 PFX");
            folder = defaultFolder;
            dialog.selectedPath = folder;
        } else {
            request.Step(" 由使用者選擇儲存 PFX 的資料夾");
            const auto chosen = request.services.ui.RunLocationDialog(dialog);
            if (!chosen) {
                request.Step(" 使用者取消選擇路徑");
                request.status.SetStatus(StatusCode::UserCancelled);
                return std::nullopt;
            }
            dialog.selectedPath = *chosen;
            if (!IsFolder(*chosen)) {
                request.Step(" 使用者選擇的資料夾不存在", LogLevel::Error);
                request.status.SetStatus(StatusCode::SavePathInvalid);
                return std::nullopt;
            }
            folder = *chosen;
        }

        request.FieldFromRequest("memberNo", request.Key("memberNo"));
        const std::string finalPath = folder + FileNameFor(request) + ".pfx";
        request.Field(kGenerated, "finalUserPath", finalPath);

        request.Step(" 開始儲存 PFX 檔案");
        request.status.SetStatus(WriteCertificateFile(finalPath, bytes).Status());
        if (request.status.errorCode == static_cast<int32_t>(StatusCode::FileWriteFailed)) {
            request.Step(" 目前資料夾無寫入權限", LogLevel::Error);
            request.services.ui.ShowMessageBox("您沒有在目前位置寫入的權限，請選擇其他資料夾。");
            continue;
        }
        request.Step(" 已完成儲存 PFX 檔案");
        if (!request.status.Succeeded()) {
            return std::nullopt;
        }
        request.services.session.SetFilePath(finalPath);
        return finalPath;
    }
}

// Imports the bytes into the user's stores under the stored password.
bool ImportIntoStores(BridgeRequest& request, const std::vector<unsigned char>& bytes) {
    return request.Steps({" 開始將憑證匯入 Windows 憑證存放區", " 已將憑證匯入 Windows 憑證存放區",
                          " 將憑證匯入 Windows 憑證存放區時發生錯誤", LogLevel::Error},
                         [&] {
                             std::string password = request.services.session.OpenPassword();
                             const Outcome imported = ImportPkcs12ToStores(
                                 request.services.store.stores, bytes, password);
                             WipeSecret(password);
                             return request.TakeStatus(imported.Status());
                         });
}

// The default folder of a save when the request holds one; the save loop reads it as a required
// key where it needs it.
std::string GivenDefaultFolder(const BridgeRequest& request) {
    const auto value = request.body.find("userPath");
    return value != request.body.end() && value->is_string()
               ? ExpandUserPath(value->get<std::string>())
               : std::string();
}

Reply WithPath(const std::string& path) {
    return Reply::WithStatus({{"userPath", ToSlashPath(path)}});
}

}  // namespace

Reply HandleImportCertByMode(BridgeRequest& request) {
    const std::string& password = request.SecretKey("mima");
    const std::string b64 = request.Key("userPfx");
    request.Step(" 開始準備匯入憑證");
    // Stored before anything can fail: the page expects it to be the current password.
    request.services.session.SetPassword(password);

    const std::optional<std::vector<unsigned char>> decoded = Base64Decode(b64);
    if (!decoded) {
        request.status.SetStatus(StatusCode::Base64DecodeFailed);
        request.Step(" 準備匯入憑證時發生錯誤", LogLevel::Error);
        return WithPath({});
    }
    const std::vector<unsigned char>& bytes = *decoded;

    const std::string mode = request.Key("mode");
    request.FieldFromRequest("mode", mode);
    const bool intoStore = mode == "2" || mode == "3";
    const bool intoFile = mode == "1" || mode == "3";

    // A save that could only go astray is refused before anything is imported or written.
    if (intoFile && RefusesSaveLocation(request, GivenDefaultFolder(request))) {
        return WithPath({});
    }
    if (intoStore && !ImportIntoStores(request, bytes)) {
        return WithPath({});
    }
    std::string savedPath;
    if (intoFile) {
        savedPath = SaveIntoFolder(request, bytes).value_or(std::string());
    }
    if (!intoStore && !intoFile) {
        request.Step(" 匯入模式參數錯誤", LogLevel::Error);
        request.status.SetStatus(StatusCode::ParameterError);
    }
    return WithPath(savedPath);
}

Reply HandleExportCertDlg(BridgeRequest& request) {
    const std::string defaultFolder = ExpandUserPath(request.Key("userPath"));
    request.FieldFromRequest("userPath", defaultFolder);
    if (RefusesSaveLocation(request, defaultFolder)) {
        return Reply::WithStatus();
    }

    const auto chosen = request.services.ui.RunLocationDialog(SaveMayCancel(defaultFolder));
    if (!chosen) {
        request.Step(" 使用者取消選擇路徑");
        request.status.SetStatus(StatusCode::UserCancelled);
    } else if (!IsFolder(*chosen)) {
        request.Step(" 使用者選擇的資料夾不存在", LogLevel::Error);
        request.status.SetStatus(StatusCode::SavePathInvalid);
    } else {
        request.Key("memberNo");  // required on this path, as the file name's fallback
        const std::string filter = request.Key("certFilter");
        const std::string& password = request.SecretKey("pfxMima");
        const std::string path = *chosen + FileNameFor(request) + ".pfx";
        request.Field(kGenerated, "userPath", path);

        request.Step(" 開始匯出 PFX");
        request.status.SetStatus(
            ExportStoreCertToFile(request.services.store, filter, path, password).Status());
        request.Step(" 已完成匯出 PFX");
    }
    return Reply::WithStatus();
}

namespace {

Reply SelectPath(BridgeRequest& request, const LocationDialogSetup& setup) {
    const auto chosen = request.services.ui.RunLocationDialog(setup);
    if (!chosen) {
        request.Step(" 使用者取消選擇路徑");
        request.status.SetStatus(StatusCode::UserCancelled);
    }
    return WithPath(chosen.value_or(std::string()));
}

}  // namespace

Reply HandleSelectFilePath(BridgeRequest& request) {
    return SelectPath(request, ReadFile());
}

Reply HandleSelectFolderPath(BridgeRequest& request) {
    return SelectPath(request, ReadFolder());
}

}  // namespace velka
