#pragma once

#include <QJsonValue>
#include <QObject>
#include <QString>

namespace velka {

// The client's end of the page API, window.chrome.webview, which webview-api.js defines in the
// portal's documents over Qt WebChannel (WebViewApiScript): the page's postMessage arrives here
// as a write of the request property, replies leave through the message signal.
class WebViewApi : public QObject {
    Q_OBJECT
    // The channel answers a method call with its result, a message of its own; it answers a
    // property write with nothing, so each request costs one channel message fewer. A string is
    // a request; null stands for anything else the page posted. Reading gives null: no request
    // is kept here.
    Q_PROPERTY(QJsonValue request READ request WRITE setRequest NOTIFY requestChanged)

  public:
    // The name under which the channel offers this object to webview-api.js.
    static constexpr const char* kChannelName = "webViewApi";

    using QObject::QObject;

    QJsonValue request() const { return {}; }
    void setRequest(const QJsonValue& value);

  signals:
    // To the page: a JSON text that the page receives parsed, as event.data.
    void message(const QString& json);
    // From the page, before any checking.
    void received(const QString& text, bool isString);
    // Never emitted; the channel asks a property it may write for one.
    void requestChanged();
};

}  // namespace velka
