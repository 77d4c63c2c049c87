#pragma once

#include <QObject>

namespace velka {

// Keeps keys and wheel turns away from the embedded browser: F12 (with any modifiers) so that
// developer tools cannot be opened, and Ctrl with the wheel so that the page cannot be zoomed.
// Watches the view and every widget the view creates later (its focus proxy).
class InputGuard : public QObject {
    Q_OBJECT

  public:
    explicit InputGuard(QWidget* view);

    void SetBlockF12(bool block) { blockF12_ = block; }
    void SetBlockZoom(bool block) { blockZoom_ = block; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Watch(QObject* object);

    bool blockF12_ = false;
    bool blockZoom_ = false;
};

}  // namespace velka
