/*
 * Forwards the page's postMessage calls, unchecked, as the received signal.
 */
#include "shell/PageHost.h"

namespace velka {

void PageHost::postMessage(const QString& text, bool isString) {
    emit received(text, isString);
}

}  // namespace velka
