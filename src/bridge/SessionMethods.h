#pragma once

#include "bridge/BridgeRequest.h"

namespace velka {

// Methods that serve the page's session rather than a certificate.
void HandleGetVersion(BridgeRequest& request);
void HandleGetIdentifyNo(BridgeRequest& request);
void HandleGenIdentifyNo(BridgeRequest& request);
void HandleLogout(BridgeRequest& request);
void HandleDelData(BridgeRequest& request);
void HandleClose(BridgeRequest& request);

}  // namespace velka
