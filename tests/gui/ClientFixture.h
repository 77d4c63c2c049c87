#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ShellHarness.h"
#include "certstore/CertificateStore.h"
#include "settings/DeploymentSettings.h"
#include "shell/MainWindow.h"

class QWebEnginePage;
class QWidget;

namespace velka::test {

inline constexpr const char* kBusinessNo = "12345678";
inline constexpr const char* kHashKey1 = "0123456789ABCDEF0123456789ABCDEF0";
inline constexpr const char* kHashKey2 = "FEDCBA9876543210FEDCBA9876543210F";

// A client installed in a temporary folder (velkapc.conf with the local portal, whose CA is the
// portal trust anchor) and run in a temporary home.
class ClientFixture : public ::testing::Test {
  protected:
    ClientFixture();

    // Runs the client from its settings to its close; driver runs inside the main window's
    // modal run, and the window is closed afterwards if the driver left it open. What ended
    // the run.
    WindowEndReport Run(const std::function<void(MainWindow&)>& driver);

    // Waits until the portal page has loaded with its page API and returns it.
    QWebEnginePage& LoadedPage(MainWindow& window);

    // The widget that receives the browser's keyboard and mouse input.
    static QWidget& BrowserInput(MainWindow& window);

    // Clicks into the page's text field through the window, as the user does, and waits until
    // the page has the keyboard focus and takes keys ("x" typed into the window reached it):
    // keys typed into the window then go to the field, in order.
    static void ClickIntoField(MainWindow& window, QWebEnginePage& page);

    std::string Log() const { return LogText(home); }

    TempHome home;
    TestPortal portal;
    std::string installFolder;
    // Changes the wired start services before the run (the real ones when unset).
    std::function<void(StartServices&)> adjust;
    std::unique_ptr<CertificateStores> stores;
    int passwordsForgotten = 0;
};

}  // namespace velka::test
