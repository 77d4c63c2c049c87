#pragma once

#include <QObject>
#include <QString>

namespace velka {

// The client's end of the page channel: the page's postMessage arrives here, replies leave
// through the message signal.
class PageHost : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    Q_INVOKABLE void postMessage(const QString& text, bool isString);

  signals:
    // To the page: a JSON text that the page receives parsed, as event.data.
    void message(const QString& json);
    // From the page, before any checking.
    void received(const QString& text, bool isString);
};

}  // namespace velka
