#pragma once

#include <QString>
#include <string>

namespace velka {

// Run after every completed navigation: Back never leaves the page...
extern const char* const kBackGuardScript;
// ...and the page's own handling of F5 and Ctrl+r is cancelled.
extern const char* const kReloadGuardScript;

// Evaluates to true when the page still has window.chrome.webview.
extern const char* const kWebViewApiProbe;

// Defines window.chrome.webview over Qt's qwebchannel.js in a document of the portal's origin
// (canonical, as CanonicalHttpsOrigin gives it). A document of any other origin gets no page
// API and loses the channel's transport, which the engine puts into every main-frame document.
QString WebViewApiScript(const std::string& portalOrigin);

}  // namespace velka
