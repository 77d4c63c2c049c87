// A stand-in client for the update tests. Placed in a folder as the client's executable, with
// velkapc.conf beside it, it reads its version note, runs the update check against the portal
// of the settings and then writes "ran-<version>" into its folder with what happened, so that a
// test sees which build ran and how its update check ended.

#include <fstream>
#include <optional>

#include "bridge/UserInterface.h"
#include "portal/DeploymentSettings.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "update/LocalVersion.h"
#include "update/SelfUpdate.h"
#include "update/VersionNote.h"

namespace {

class ProbeUserInterface : public velka::UserInterface {
  public:
    void ShowErrorAndQuit(const std::wstring& text) override { errorBox = text; }
    void ShowMessageBox(const std::wstring&) override {}
    std::optional<std::string> RunLocationDialog(const velka::LocationDialogSetup&) override {
        return std::nullopt;
    }
    void CloseMainWindow() override {}
    void QuitApplication() override { quitRequested = true; }
    void DebugOutput(const std::wstring&) override {}

    std::wstring errorBox;
    bool quitRequested = false;
};

}  // namespace

int main() {
    std::string folder;
    std::string report;
    try {
        folder = velka::ExecutableFolder();
        velka::Logger::Init(velka::Utf8ToWide(folder + "/velkapc.log"));
        velka::ReadLocalVersion();
        const velka::DeploymentSettings settings = velka::LoadDeploymentSettings(folder);
        ProbeUserInterface ui;
        const bool ending = velka::CheckAndUpdate(settings, ui);
        report = std::string("ending=") + (ending ? "1" : "0") +
                 " quit=" + (ui.quitRequested ? "1" : "0") +
                 " error=" + velka::WideToUtf8(ui.errorBox) + "\n";
    } catch (const std::exception& error) {
        report = std::string("failed: ") + error.what() + "\n";
    }
    std::ofstream(folder + "/ran-" + velka::WideToUtf8(velka::LocalVersionText())) << report;
    return 0;
}
