#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/BrowserView.h"
#include "bridge/UserInterface.h"
#include "certstore/SecretKeyring.h"
#include "support/EventSink.h"

namespace velka::test {

// Records everything the core asks of the browser.
class FakeBrowserView : public BrowserView {
  public:
    void PostWebMessageAsJson(const std::string& json) override { posted.push_back(json); }
    bool Navigate(const std::string& url) override {
        navigations.push_back(url);
        return navigateResult;
    }
    void ExecuteScript(const std::string& script) override { scripts.push_back(script); }

    std::vector<std::string> posted;
    std::vector<std::string> navigations;
    std::vector<std::string> scripts;
    bool navigateResult = true;
};

// Answers dialogs from a script and records every box and call.
class ScriptedUserInterface : public UserInterface {
  public:
    void ShowErrorAndQuit(const std::string& text) override { errorBoxes.push_back(text); }
    void ShowMessageBox(const std::string& text) override {
        ExpectOutsideDelivery();
        messageBoxes.push_back(text);
    }
    bool AskYesNo(const std::string& question) override;
    std::optional<std::string> RunLocationDialog(const LocationDialogSetup& setup) override;
    void CloseMainWindow() override {
        ExpectOutsideDelivery();
        ++closeCount;
    }
    void QuitApplication() override { ++quitCount; }
    void DebugOutput(const std::string& text) override { debugOutput.push_back(text); }

    // Each dialog run takes the next answer; nullopt cancels. Running out of answers fails the
    // test.
    std::deque<std::optional<std::string>> dialogAnswers;
    std::vector<LocationDialogSetup> dialogSetups;
    // Each question takes the next answer (true: Yes); running out fails the test.
    std::deque<bool> questionAnswers;
    std::vector<std::string> questions;
    std::vector<std::string> errorBoxes;
    std::vector<std::string> messageBoxes;
    std::vector<std::string> debugOutput;
    int closeCount = 0;
    int quitCount = 0;
    // Set while a request is served inside the browser's delivery, where a dialog or the
    // window's close would stall the page: using one then fails the test. The error box that
    // ends the application is the exception.
    bool inDelivery = false;

  private:
    void ExpectOutsideDelivery() const {
        EXPECT_FALSE(inDelivery) << "a window was used inside the browser's delivery";
    }
};

// Collects the logger's event reports while installed.
class RecordingEventSink : public EventSink {
  public:
    RecordingEventSink();
    ~RecordingEventSink() override;
    void ReportError(const std::string& text) override { reports.push_back(text); }

    std::vector<std::string> reports;

  private:
    EventSink* previous_;
};

// A keyring in memory whose unlock prompt is answered from a script, for what a headless
// gnome-keyring cannot show: a user who types the password, an item another process creates.
class ScriptedKeyring : public SecretKeyring {
  public:
    Answer Lookup(const std::string& storeFolder, std::string& secret) override;
    Answer Add(const std::string& storeFolder, const std::string& secret) override;

    std::map<std::string, std::string> items;  // store folder -> secret
    bool available = true;                     // false: no Secret Service answers
    bool locked = false;
    // Each unlock prompt takes the next answer (true unlocks); running out declines.
    std::deque<bool> unlockAnswers;
    int prompts = 0;
    // Runs when an item is about to be created: another process may create one first.
    std::function<void()> beforeCreate;

  private:
    bool Unlocked();
};

// A web message from the page as the browser would deliver it.
WebMessage PageString(const std::string& text, const std::string& origin);

}  // namespace velka::test
