#pragma once

#include <optional>
#include <string>

namespace velka {

// Set-up of the certificate-file location dialog.
struct LocationDialogSetup {
    bool saveMode = true;        // choose where to save (true) or what to read
    bool allowCancel = false;    // in save mode, whether Escape and the close box may end it
    bool folderMode = false;     // a folder (true) or a file
    bool keepSystemMenu = true;  // false removes the close box
    std::string selectedPath;    // UTF-8, shown when the dialog opens
};

// The window side of the client as the core needs it. The Qt shell implements it; tests script
// it. All calls are made on the UI thread and may run a nested event loop.
class UserInterface {
  public:
    virtual ~UserInterface() = default;

    // Modal error box (caption "錯誤", error icon); when it is closed the application quits.
    virtual void ShowErrorAndQuit(const std::string& text) = 0;

    // Plain application message box with an OK button.
    virtual void ShowMessageBox(const std::string& text) = 0;

    // Application message box with a question, a Yes and a No button; true for Yes.
    virtual bool AskYesNo(const std::string& question) = 0;

    // Runs the location dialog; the chosen path (UTF-8) after OK, nothing when cancelled.
    virtual std::optional<std::string> RunLocationDialog(const LocationDialogSetup& setup) = 0;

    // Closes the main window synchronously.
    virtual void CloseMainWindow() = 0;

    // Ends every running event loop and so the application.
    virtual void QuitApplication() = 0;

    // Diagnostics for developers (standard error).
    virtual void DebugOutput(const std::string& text) = 0;
};

}  // namespace velka
