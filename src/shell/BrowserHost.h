#pragma once

#include <QObject>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeServices.h"
#include "bridge/WebMessageBridge.h"
#include "shell/BrowserSurface.h"
#include "shell/StartServices.h"
#include "support/UniqueFd.h"

class QBoxLayout;
class QWebEngineProfile;

namespace velka {

class Downloads;
class UserInterface;
class WebViewController;

// Creates the embedded browser inside the main window and keeps it under control: the browser
// environment (a profile whose data lives in ~/.velkapc), the runtime and portal checks, the
// start sequence once the browser exists, and its close. Everything runs on the UI thread;
// creation completes later through the event loop, as the browser engine's own would.
class BrowserHost : public QObject {
    Q_OBJECT

  public:
    // clientArea: the main window's layout, which the browser fills. services.settings and
    // services.stores must be set.
    BrowserHost(QBoxLayout& clientArea, UserInterface& ui, StartServices services);
    ~BrowserHost() override;

    void InitializeWebView();

    // Logs "=== Close ===", forgets the stored password and closes the browser when one is
    // held; releases the environment.
    void CloseWebView();

    bool HasController() const { return controller_ != nullptr; }
    // The start found no browser runtime or no portal and has closed the window.
    bool StartCheckFailed() const { return startCheckFailed_; }
    WebViewController* controller() { return controller_.get(); }
    Downloads* downloads() { return downloads_.get(); }
    // The page's certificate file and password, held by this browser's bridge.
    PortalSession& session() { return bridgeServices_.session; }

    // Path of the file that marks a running browser in the user data folder.
    static std::string LockFilePath(const std::string& userDataFolder);

  signals:
    // A right click in the page, at this global position.
    void contextMenuRequested(const QPoint& position);

  private:
    // True when the engine is starting up (its completion follows).
    bool StartEnvironmentCreation();
    void OnCreateEnvironmentCompleted(std::unique_ptr<QWebEngineProfile> environment);
    void OnCreateControllerCompleted(std::unique_ptr<WebViewController> controller);
    void CheckPortal(const std::string& base, std::future<bool>& answered);
    void NavigationCompleted();
    // False when the bridge left the message for a turn of its own.
    bool ServePageMessage(const WebMessage& message, BrowserView& sender, MessageTurn turn);
    // Takes a browser object down, or, while a page request is still running (in a dialog, say)
    // and may yet answer through it, as soon as that request has returned.
    template <typename T>
    void Discard(std::unique_ptr<T>& object);

    QBoxLayout& clientArea_;
    BrowserDrawing drawing_;
    UserInterface& ui_;
    StartServices services_;
    BridgeServices bridgeServices_;
    WebMessageBridge bridge_;
    std::string userDataFolder_;
    std::unique_ptr<QWebEngineProfile> creatingEnvironment_;  // until its completion arrives
    std::unique_ptr<QWebEngineProfile> environment_;
    std::unique_ptr<WebViewController> controller_;
    std::unique_ptr<Downloads> downloads_;  // made in the environment, goes before it
    UniqueFd lockFile_;
    // Waits for the token's registration begun at the start; unset once waited for.
    std::function<void()> tokenRegistered_;
    std::thread portalCheck_;  // the portal check, awaited off the UI thread
    bool startCheckFailed_ = false;
    int requestsRunning_ = 0;
    // Browser objects closed while a request ran, in the order they were closed.
    std::vector<std::unique_ptr<QObject>> closedDuringRequest_;
};

}  // namespace velka
