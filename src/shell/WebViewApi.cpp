/*
 * Hands every write of request on as the received signal, unchecked.
 */
#include "shell/WebViewApi.h"

namespace velka {

void WebViewApi::setRequest(const QJsonValue& value) {
    emit received(value.toString(), value.isString());
}

}  // namespace velka
