#pragma once

#include <csignal>
#include <memory>

#include "support/UniqueFd.h"

class QSocketNotifier;

namespace velka {

class MainWindow;

// While it lives, SIGTERM, SIGHUP and SIGINT (a logout, a closed terminal, the system shutting
// down) close the main window the way the session's end does: the password is forgotten, the
// close is logged and the client ends with success. A second signal before the window has
// closed ends the process at once, as the signal would by itself.
class TerminationRequests {
  public:
    explicit TerminationRequests(MainWindow& window);
    ~TerminationRequests();
    TerminationRequests(const TerminationRequests&) = delete;
    TerminationRequests& operator=(const TerminationRequests&) = delete;

  private:
    static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

    UniqueFd readEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previous_[3] = {};
};

}  // namespace velka
