#pragma once

#include "bridge/BridgeRequest.h"

namespace velka {

// Methods on one password-protected certificate file on the user's disk, whose path and password
// the client remembers for the session.
void HandleQueryPfxCert(BridgeRequest& request);
void HandleChangePfxMima(BridgeRequest& request);
void HandleComparePfxCert(BridgeRequest& request);
void HandleQueryPfxUserPath(BridgeRequest& request);
void HandleGetPfxCertInfo(BridgeRequest& request);
void HandleSetCertMima(BridgeRequest& request);

}  // namespace velka
