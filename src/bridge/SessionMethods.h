#pragma once

#include "bridge/BridgeRequest.h"
#include "bridge/Reply.h"

namespace velka {

// Methods that serve the page's session rather than a certificate.
Reply HandleGetVersion(BridgeRequest& request);
Reply HandleGetIdentifyNo(BridgeRequest& request);
Reply HandleGenIdentifyNo(BridgeRequest& request);
Reply HandleLogout(BridgeRequest& request);
Reply HandleDelData(BridgeRequest& request);
Reply HandleClose(BridgeRequest& request);

}  // namespace velka
