/*
 * Filters input for a widget tree: the guard installs itself as event filter on the view, on each
 * widget child found recursively, and on each widget added later, then swallows F12, Ctrl zoom
 * keys and Ctrl-wheel turns while the matching flag is set. Both flags start false, so nothing is
 * blocked until a setter is called.
 */
#include "shell/InputGuard.h"

#include <QChildEvent>
#include <QKeyEvent>
#include <QWheelEvent>
#include <QWidget>

namespace velka {

namespace {

bool IsZoomKey(const QKeyEvent& key) {
    if (!(key.modifiers() & Qt::ControlModifier)) {
        return false;
    }
    switch (key.key()) {
        case Qt::Key_Plus:
        case Qt::Key_Minus:
        // Ctrl+= is caught beside Ctrl++, as both lie on one key on many layouts.
        case Qt::Key_Equal:
        case Qt::Key_0:
            return true;
        default:
            return false;
    }
}

}  // namespace

InputGuard::InputGuard(QWidget* view) : QObject(view) {
    Watch(view);
}

void InputGuard::Watch(QObject* object) {
    object->installEventFilter(this);
    for (QObject* child : object->children()) {
        if (child->isWidgetType()) {
            Watch(child);
        }
    }
}

bool InputGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ChildAdded: {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType()) {
                Watch(child);
            }
            break;
        }
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride: {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Swallowing both the shortcut check and the press keeps the key from shortcuts and
            // from the widget alike.
            if ((blockF12_ && key->key() == Qt::Key_F12) || (blockZoom_ && IsZoomKey(*key))) {
                return true;
            }
            break;
        }
        case QEvent::Wheel:
            if (blockZoom_ &&
                (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) {
                return true;
            }
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace velka
