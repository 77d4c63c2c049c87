#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/StartServices.h"
#include "shell/WindowEnd.h"

class QApplication;

namespace velka {

class MainWindow;
class UserInterface;

// The application object: prepares Qt, runs the main window modally and, when that run has
// ended however it ended, closes the browser, forgets the stored password and logs the close.
class Application {
  public:
    // Called once the main window's modal run has begun (tests drive the window from here).
    using MainWindowObserver = std::function<void(MainWindow&)>;

    // Creates the QApplication unless one exists. Command-line arguments are never passed on:
    // the client has no command line, and the browser engine would read switches from it.
    Application();
    ~Application();

    // Runs the client installed in installFolder (the executable's folder), from its settings
    // (beside the executable, else in /etc/velkapc) to the close. A settings problem is shown in an
    // error box before any browser starts. Always false: the application has finished and enters no
    // loop of its own.
    bool InitInstance(const std::string& installFolder);

    // The process's exit status after InitInstance: 0 only when the page, the user or the
    // desktop session closed the window, or the update handed over.
    int ExitStatus() const { return exitStatus_; }

    // Tests drive the main window from here.
    void SetMainWindowObserver(MainWindowObserver observer) { observer_ = std::move(observer); }

    // The main window's modal run and the close after it; what ended the run. An end that
    // nobody asked for is logged at ERROR with what was seen to end it.
    static WindowEndReport RunMainWindow(
        const std::function<StartServices(UserInterface&)>& services,
        const MainWindowObserver& observer = {});

  private:
    std::unique_ptr<QApplication> application_;
    MainWindowObserver observer_;
    int exitStatus_ = 1;
};

// Developer tools must not be reachable by any route: drops the engine's remote-debugging
// variable and switches before the engine starts.
void RemoveRemoteDebugging();

}  // namespace velka
