/*
 * Turns termination signals into a call to MainWindow::EndSession on the event loop. The handler
 * writes one byte to a socket pair, and a QSocketNotifier on the other end drains it and ends the
 * session. A second signal, or one that arrives once the write end is gone, gets the signal's
 * default action.
 */
#include "shell/TerminationRequests.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>

#include "shell/MainWindow.h"

namespace velka {

namespace {

// Written by the signal handler, so plain values only.
std::atomic<int> writeEnd{-1};
std::atomic<bool> requested{false};

void OnTerminationSignal(int signal) {
    const int fd = writeEnd.load();
    // The exchange marks the request in one atomic step, so only the first signal is written.
    if (requested.exchange(true) || fd < 0) {
        // Asked twice, or nothing left to close: the signal's own effect.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

}  // namespace

TerminationRequests::TerminationRequests(MainWindow& window) {
    int ends[2];
    // Non-blocking ends keep the handler's write from blocking and let the drain loop stop once
    // the socket is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        return;  // the signals keep their own effect
    }
    readEnd_.reset(ends[0]);
    writeEnd = ends[1];
    requested = false;
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &window, [this, &window] {
        char byte = 0;
        while (::read(readEnd_.get(), &byte, 1) == 1) {
        }
        window.EndSession();
    });
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &action, &previous_[i]);
    }
}

TerminationRequests::~TerminationRequests() {
    if (!readEnd_) {
        return;
    }
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    // The notifier goes before the socket is closed. The exchange leaves -1 behind, so a handler
    // still running finds nothing to write to.
    notifier_.reset();
    ::close(writeEnd.exchange(-1));
}

}  // namespace velka
