#pragma once

#include "bridge/BridgeRequest.h"

namespace velka {

// Methods that involve the certificate-file location dialog: saving a certificate the page sends,
// exporting a store certificate to a chosen folder, and choosing file and folder paths.
void HandleImportCertByMode(BridgeRequest& request);
void HandleExportCertDlg(BridgeRequest& request);
void HandleSelectFilePath(BridgeRequest& request);
void HandleSelectFolderPath(BridgeRequest& request);

}  // namespace velka
