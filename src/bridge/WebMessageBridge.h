#pragma once

#include <string>
#include <vector>

#include "bridge/BridgeServices.h"
#include "bridge/BrowserView.h"
#include "bridge/MethodTable.h"
#include "status/RequestStatus.h"

namespace velka {

// The largest page message served, in bytes of UTF-8. The largest real request carries a
// certificate file as Base64, far below this.
inline constexpr size_t kMaxPageMessageBytes = 4 * 1024 * 1024;

// Receives the page's messages, routes each by its "method" through the method table, posts
// the reply the handler returns and wipes the request's password members. Serves only documents of
// the portal's origin.
class WebMessageBridge {
  public:
    WebMessageBridge(BridgeServices& services, std::string portalOrigin,
                     const std::vector<MethodEntry>& methods = MethodTable());

    // Runs one request from receipt to reply. A message longer than kMaxPageMessageBytes is
    // refused with one log line and no reply. Any exception ends the application through
    // ShowErrorAndQuit; nothing is replied then.
    void HandleWebMessage(BrowserView& sender, const WebMessage& message);

  private:
    void Route(BrowserView& sender, const std::string& text, RequestStatus& status);

    BridgeServices& services_;
    std::string portalOrigin_;  // canonical; empty (nothing served) when it is no https origin
    const std::vector<MethodEntry>& methods_;
};

}  // namespace velka
