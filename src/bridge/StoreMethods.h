#pragma once

#include "bridge/BridgeRequest.h"
#include "bridge/Reply.h"

namespace velka {

// Methods on the certificates of the user's certificate store. The page names a certificate by a
// filter text; the store operations choose it.
Reply HandleQueryIECert(BridgeRequest& request);
Reply HandleGetIECertInfo(BridgeRequest& request);
Reply HandleCompareIECert(BridgeRequest& request);
Reply HandleImportIECertWithPfxFile(BridgeRequest& request);
Reply HandleExportCert(BridgeRequest& request);

}  // namespace velka
