#pragma once

#include <QString>

namespace velka {

// Run after every completed navigation: Back never leaves the page...
extern const wchar_t* const kBackGuardScript;
// ...and the page's own handling of F5 and Ctrl+r is cancelled.
extern const wchar_t* const kReloadGuardScript;

// Evaluates to true when the page still has window.chrome.webview.
extern const char* const kWebViewApiProbe;

// Qt's qwebchannel.js followed by the window.chrome.webview definition.
QString WebViewApiScript();

}  // namespace velka
