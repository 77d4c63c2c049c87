/*
 * Clears the engine's remote-debugging settings from the environment, creates the Qt application,
 * then loads the deployment settings, runs the main window modally and turns how that run ended
 * into the exit status. InitInstance starts the portal queries early and gives RunMainWindow a
 * factory that builds the start services from the window's user interface. RunMainWindow hands the
 * window to the observer once its modal loop is running, logs an end nobody asked for, and closes
 * the browser after every run.
 */
#include "shell/Application.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "certstore/UserCertificateStores.h"
#include "dialogs/ApplicationInfo.h"
#include "portal/PortalStartQueries.h"
#include "settings/DeploymentSettings.h"
#include "shell/BrowserHost.h"
#include "shell/MainWindow.h"
#include "shell/PortalStartServices.h"
#include "shell/TerminationRequests.h"
#include "support/Logger.h"
#include "support/StartTiming.h"

namespace velka {

namespace {

// Matched by prefix, so a switch carrying a value, such as "--remote-debugging-port=9222", is
// caught as well.
bool IsRemoteDebuggingSwitch(const std::string& word) {
    for (const char* prefix : {"--remote-debugging", "--auto-open-devtools"}) {
        if (word.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void RemoveRemoteDebugging() {
    ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags == nullptr) {
        return;
    }
    std::istringstream words(flags);
    std::string kept;
    // Splits on blanks and joins the kept switches with single spaces; if none are kept, the
    // variable is set to an empty string rather than removed.
    for (std::string word; words >> word;) {
        if (!IsRemoteDebuggingSwitch(word)) {
            kept += (kept.empty() ? "" : " ") + word;
        }
    }
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.c_str(), 1);
}

Application::Application() {
    // Runs before the QApplication and the engine exist, because the engine reads these variables
    // when it starts.
    RemoveRemoteDebugging();
    StartStep step("Qt application");
    // An existing QApplication, as in tests, is reused but not owned, and application_ stays null.
    if (QCoreApplication::instance() == nullptr) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        // Static because QApplication keeps references to argc and argv for its whole lifetime.
        static int argc = 1;
        static char name[] = "velkapc";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(kApplicationIcon)));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
}

Application::~Application() = default;

bool Application::InitInstance(const std::string& installFolder) {
    std::optional<DeploymentSettings> settings;
    StartStep settingsStep("settings");
    try {
        settings = LoadDeploymentSettings(FindDeploymentSettingsFolder(installFolder));
    } catch (const std::exception& e) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("錯誤"),
                        QStringLiteral("無法載入部署設定: ") + QString::fromUtf8(e.what()),
                        QMessageBox::Ok);
        box.exec();
        // exitStatus_ keeps its initial 1, so a settings failure exits with an error.
        return false;
    }
    settingsStep.End();
    // The portal's network work starts now and runs while the browser engine starts up.
    // Shared with the portal check, which may run on after the start has ended.
    const auto queries = std::make_shared<PortalStartQueries>(*settings);
    UserCertificateStores stores(StoreFolder::DefaultPath());
    const WindowEndReport end = RunMainWindow(
        [&](UserInterface& ui) { return PortalStartServices(*settings, stores, ui, queries); },
        observer_);
    exitStatus_ = ExitStatusOf(end.end);
    return false;
}

WindowEndReport Application::RunMainWindow(
    const std::function<StartServices(UserInterface&)>& services,
    const MainWindowObserver& observer) {
    MainWindow window(services);
    if (observer) {
        // A zero-delay timer fires only once exec's event loop runs, so the observer sees the
        // window during its modal run.
        QTimer::singleShot(0, &window, [&window, &observer] { observer(window); });
    }
    const TerminationRequests terminations(window);
    window.exec();
    const WindowEndReport end = window.End();
    if (end.end == WindowEnd::Unasked) {
        Logger::Error("主視窗非預期結束，用戶端以錯誤結束: " + end.cause);
    }
    // Runs however the run ended, so the close steps of CloseWebView always follow the modal run.
    window.host().CloseWebView();
    return end;
}

}  // namespace velka
