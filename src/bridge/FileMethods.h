#pragma once

#include "bridge/BridgeRequest.h"
#include "bridge/Reply.h"

namespace velka {

// Methods on one password-protected certificate file on the user's disk, whose path and password
// the client remembers for the session.
Reply HandleQueryPfxCert(BridgeRequest& request);
Reply HandleChangePfxMima(BridgeRequest& request);
Reply HandleComparePfxCert(BridgeRequest& request);
Reply HandleQueryPfxUserPath(BridgeRequest& request);
Reply HandleGetPfxCertInfo(BridgeRequest& request);
Reply HandleSetCertMima(BridgeRequest& request);

}  // namespace velka
