#pragma once

#include "bridge/BridgeRequest.h"
#include "bridge/Reply.h"

namespace velka {

// Methods that involve the certificate-file location dialog: saving a certificate the page sends,
// exporting a store certificate to a chosen folder, and choosing file and folder paths.
Reply HandleImportCertByMode(BridgeRequest& request);
Reply HandleExportCertDlg(BridgeRequest& request);
Reply HandleSelectFilePath(BridgeRequest& request);
Reply HandleSelectFolderPath(BridgeRequest& request);

}  // namespace velka
