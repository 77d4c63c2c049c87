#pragma once

#include <QPointer>
#include <algorithm>
#include <vector>

namespace velka {

// The windows one owner has opened, oldest first. A window that closes itself (and is deleted
// with its close) simply drops out; those still there when the list goes, or is emptied, are
// deleted with it, also those whose close is still on its way.
template <typename Window>
class WindowList {
  public:
    WindowList() = default;
    ~WindowList() { DeleteAll(); }
    WindowList(const WindowList&) = delete;
    WindowList& operator=(const WindowList&) = delete;

    void Add(Window* window) {
        std::erase_if(windows_, [](const QPointer<Window>& gone) { return gone.isNull(); });
        windows_.emplace_back(window);
    }

    std::vector<Window*> Open() const {
        std::vector<Window*> open;
        for (const QPointer<Window>& window : windows_) {
            if (window) {
                open.push_back(window.data());
            }
        }
        return open;
    }

    void DeleteAll() {
        for (const QPointer<Window>& window : windows_) {
            delete window.data();
        }
        windows_.clear();
    }

  private:
    std::vector<QPointer<Window>> windows_;
};

}  // namespace velka
