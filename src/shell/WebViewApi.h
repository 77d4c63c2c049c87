#pragma once

#include <QObject>
#include <QString>

namespace velka {

// The client's end of the page API, window.chrome.webview, which webview-api.js defines in the
// portal's documents over Qt WebChannel (WebViewApiScript): the page's postMessage arrives here,
// replies leave through the message signal.
class WebViewApi : public QObject {
    Q_OBJECT

  public:
    // The name under which the channel offers this object to webview-api.js.
    static constexpr const char* kChannelName = "webViewApi";

    using QObject::QObject;

    Q_INVOKABLE void postMessage(const QString& text, bool isString);

  signals:
    // To the page: a JSON text that the page receives parsed, as event.data.
    void message(const QString& json);
    // From the page, before any checking.
    void received(const QString& text, bool isString);
};

}  // namespace velka
