#pragma once

#include <string>

namespace velka {

// What ended the main window's run. The ends that the page, the user or the desktop asked for
// (and the update's hand-over) are a success; every other end gives the process a failure
// status, and one that nobody asked for is logged at ERROR with what ended it.
enum class WindowEnd {
    Running,
    ClosedByPage,      // the page's Close
    ClosedByUser,      // the window's close button, Escape, a close from the window system
    SessionEnded,      // the desktop session is ending, or the client was told to terminate
    HandedOver,        // the update has started the new version
    ErrorShown,        // an error box told the user why the client ends
    StartCheckFailed,  // no browser runtime or no portal; a box told the user
    Unasked,           // nothing asked for it
};

// 0 for the ends that were asked for, 1 for the others.
int ExitStatusOf(WindowEnd end);

// The end and, for an end nobody asked for, what was seen to end the run.
struct WindowEndReport {
    WindowEnd end = WindowEnd::Running;
    std::string cause;
};

}  // namespace velka
