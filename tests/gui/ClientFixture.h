#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ShellHarness.h"
#include "shell/CEdgeBrowserAppDlg.h"

class QWebEnginePage;
class QWidget;

namespace velka::test {

// A client run in a temporary home against the local portal, whose CA is the deployment's
// portal trust anchor.
class ClientFixture : public ::testing::Test {
  protected:
    ClientFixture();

    // What the start uses; tests change it before Run.
    StartServices Services(UserInterface& ui);

    // Runs the client from start to shutdown; driver runs inside the main window's modal run.
    void Run(const std::function<void(CEdgeBrowserAppDlg&)>& driver);

    // Waits until the portal page has loaded with its page API and returns it.
    QWebEnginePage& LoadedPage(CEdgeBrowserAppDlg& window);

    // The widget that receives the browser's keyboard and mouse input.
    static QWidget& BrowserInput(CEdgeBrowserAppDlg& window);

    std::string Log() const { return LogText(home); }

    TempHome home;
    TestPortal portal;
    std::string anchorPath;
    bool portalReachable = true;
    std::function<void()> readLocalVersion;
    int passwordsForgotten = 0;
};

}  // namespace velka::test
