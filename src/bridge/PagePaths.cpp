/*
 * Checks the paths and file names the page gives before any file work, logging each refusal at
 * ERROR.
 */
#include "bridge/PagePaths.h"

#include "certificates/CertificateFileLocations.h"
#include "support/PathText.h"

namespace velka {

bool PagePathNamesAFile(const BridgeRequest& request, const std::string& path) {
    // Only a NUL inside the path refuses it; every other path passes here.
    if (!HoldsNul(path)) {
        return true;
    }
    request.Step(" 頁面指定的路徑含有 NUL 字元, 不指向任何檔案, 已拒絕", LogLevel::Error);
    return false;
}

bool RefusesSaveLocation(BridgeRequest& request, const std::string& folder) {
    if (!PagePathNamesAFile(request, folder)) {
        request.status.SetStatus(StatusCode::SavePathInvalid);
        return true;
    }
    // The file name is checked only when the page gave one; an absent name passes.
    const std::optional<std::string> name = GivenCertificateFileName(request.body);
    if (name && !IsBareFileName(*name)) {
        request.Step(" 頁面指定的檔名含有路徑 ('/'、'.'、'..' 或 NUL 字元), 已拒絕",
                     LogLevel::Error);
        request.status.SetStatus(StatusCode::SavePathInvalid);
        return true;
    }
    return false;
}

}  // namespace velka
