#include "bridge/BridgeRequest.h"
#include "bridge/SessionMethods.h"

namespace velka {

const std::vector<MethodEntry>& MethodTable() {
    // Routing order; the first name that matches exactly wins.
    static const std::vector<MethodEntry> table{
        {"GetVersion", HandleGetVersion},
    };
    return table;
}

}  // namespace velka
