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
    // In the delivery, only a well-formed request of a method that does not use the window is
    // served; every other message is left untouched, with nothing logged, and false is returned:
    // the caller hands it again on a turn of its own, where it is served or fails as usual.
    bool HandleWebMessage(BrowserView& sender, const WebMessage& message,
                          MessageTurn turn = MessageTurn::OwnTurn);

  private:
    bool Route(BrowserView& sender, const std::string& text, RequestStatus& status,
               MessageTurn turn);
    // The entry of the request's "method", if it names one of the table.
    const MethodEntry* EntryFor(const nlohmann::json& body) const;

    BridgeServices& services_;
    std::string portalOrigin_;  // canonical; empty (nothing served) when it is no https origin
    const std::vector<MethodEntry>& methods_;
};

}  // namespace velka
