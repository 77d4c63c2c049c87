/*
 * Holds the scripts injected into pages: two guards against leaving or reloading the page, a probe
 * for the page API, and the API itself, which is gated by origin.
 */
#include "shell/PageScripts.h"

#include <QFile>
#include <nlohmann/json.hpp>

namespace velka {

// Pushing the current address makes Back pop to an identical entry, and the popstate handler
// pushes it again, so every Back lands where it started.
const char* const kBackGuardScript =
    "\n\t\t\t\t\twindow.history.pushState(null, null, window.location.href);"
    "\n\t\t\t\t\twindow.onpopstate = function () {"
    "\n\t\t\t\t\t\twindow.history.pushState(null, null, window.location.href);"
    "\n\t\t\t\t\t};\n\t\t\t\t";

const char* const kReloadGuardScript =
    "\n\t\t\t\t\tdocument.addEventListener('keydown', function(event) {"
    "\n\t\t\t\t\t\tif (event.key === 'F5' || (event.ctrlKey && event.key === 'r')) {"
    "\n\t\t\t\t\t\t\tevent.preventDefault();"
    "\n\t\t\t\t\t\t}"
    "\n\t\t\t\t\t});\n\t\t\t\t";

const char* const kWebViewApiProbe = "!!(window.chrome && window.chrome.webview)";

namespace {

// An unreadable resource yields an empty string, so the script then lacks that part instead of
// failing.
QString ReadResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

}  // namespace

// nlohmann::json's dump turns the origin into a quoted, escaped JavaScript string literal, so it
// is compared exactly and cannot break out of the script.
QString WebViewApiScript(const std::string& portalOrigin) {
    // Because it is static, both resources are read once, on the first call, and reused for every
    // origin.
    static const QString api = ReadResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                               QStringLiteral("\n") +
                               ReadResource(QStringLiteral(":/velkapc/shell/webview-api.js"));
    // The document's own origin, read before any of its scripts runs: location cannot be
    // redefined by the page.
    return QStringLiteral(
               "(function () {\n"
               "if (window.location.origin !== %1) {\n"
               "    try { delete window.qt; } catch (e) {}\n"
               "    return;\n"
               "}\n")
               .arg(QString::fromStdString(nlohmann::json(portalOrigin).dump())) +
           api + QStringLiteral("\n})();\n");
}

}  // namespace velka
