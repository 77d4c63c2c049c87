#pragma once

#include "bridge/BridgeRequest.h"

namespace velka {

// Methods on the certificates of the user's certificate store. The page names a certificate by a
// filter text; the store operations choose it.
void HandleQueryIECert(BridgeRequest& request);
void HandleGetIECertInfo(BridgeRequest& request);
void HandleCompareIECert(BridgeRequest& request);
void HandleImportIECertWithPfxFile(BridgeRequest& request);
void HandleExportCert(BridgeRequest& request);

}  // namespace velka
