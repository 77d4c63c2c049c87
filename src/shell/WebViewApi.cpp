#include "shell/WebViewApi.h"

namespace velka {

void WebViewApi::postMessage(const QString& text, bool isString) {
    emit received(text, isString);
}

}  // namespace velka
