#pragma once

#include "bridge/BridgeRequest.h"

namespace velka {

// Methods that serve the page's session rather than a certificate.
void HandleGetVersion(BridgeRequest& request);

}  // namespace velka
