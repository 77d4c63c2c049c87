/*
 * Answers GetVersion with the local version as UTF-8, logging the whole reply.
 */
#include "bridge/SessionMethods.h"

#include "support/TextEncoding.h"
#include "update/LocalVersion.h"

namespace velka {

void HandleGetVersion(BridgeRequest& request) {
    request.Reply({{"version", WideToUtf8Iconv(LocalVersionText())}}, true);
}

}  // namespace velka
