#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "bridge/UserInterface.h"
#include "shell/StartServices.h"
#include "shell/WindowEnd.h"

class QMenu;

namespace velka {

class BrowserHost;

// The client's only top-level window: a resizable dialog filled by the embedded browser. It is
// also the window side of the client that the core talks to.
class MainWindow : public QDialog, public UserInterface {
    Q_OBJECT

  public:
    // services: what the start needs, built for this window (the update check may quit through
    // it).
    explicit MainWindow(const std::function<StartServices(UserInterface&)>& services,
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    // The modal run; the browser starts once the run has begun.
    int exec() override;

    BrowserHost& host() { return *host_; }

    // The menu of a right click anywhere in the window; it ends with the about item.
    std::unique_ptr<QMenu> BuildContextMenu();

    void ShowErrorAndQuit(const std::string& text) override;
    void ShowMessageBox(const std::string& text) override;
    bool AskYesNo(const std::string& question) override;
    std::optional<std::string> RunLocationDialog(const LocationDialogSetup& setup) override;
    void CloseMainWindow() override;
    void QuitApplication() override;
    void DebugOutput(const std::string& text) override;

    // What ended the modal run; asked once it has returned.
    WindowEndReport End() const;
    // The desktop session is ending, or the process was told to terminate: closes the window.
    void EndSession();

    void done(int result) override;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void OnInitDialog();
    void ShowAboutBox();
    // The first end asked for, or seen, is the one that counts.
    void MarkEnd(WindowEnd end, std::string cause = {});

    std::unique_ptr<BrowserHost> host_;
    WindowEndReport end_;
    // What was seen of the window while nothing had asked for an end, for the log of an end
    // that nobody asked for.
    bool hiddenUnasked_ = false;
    bool nativeWindowDestroyed_ = false;
};

}  // namespace velka
