/*
 * Runs a real update check against a local HTTPS portal that serves a signed newer release but
 * stalls after half of it. The installed executable is the old probe, and starting a new
 * executable is only counted. A UI-thread timer finds the progress window, records its bar and
 * labels, then presses its button to cancel. Afterwards the check must go on with the old version,
 * leave no partial files and log the cancellation.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ShellHarness.h"
#include "TempHome.h"
#include "TestDeployment.h"
#include "TestHttpsServer.h"
#include "UpdateSigning.h"
#include "dialogs/UpdateProgressDialog.h"
#include "shell/UpdateWithProgress.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "update/LocalVersion.h"

namespace velka {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// What the test saw of the progress window while the download ran.
struct Seen {
    // -1 means the watcher never found a visible window with progress above zero.
    int value = -1;
    int maximum = -1;
    bool versionShown = false;
};

// The installed client (the old probe) meets a portal that offers the signed new release; the
// portal sends half of it and then holds the rest back until the test lets go.
TEST(UpdateProgressWindow, ShowsTheDownloadAndCancelKeepsTheRunningClient) {
    test::TempHome home;
    const std::string savedVersion = LocalVersionText();
    // The empty literal in front only compiles if the macro expands to a string literal. The
    // previous version text is restored at the end.
    SetLocalVersionText("" VELKA_PROBE_OLD_VERSION);
    Logger::Init(home / ".velkapc/velkapc.log");

    const test::UpdatePublisher publisher = test::MakeUpdatePublisher("Velka Release CA");
    const std::string release =
        test::SignUpdateBytes(ReadFileBytes(VELKA_PROBE_NEW), publisher.signer);
    // Bytes past this offset are never sent.
    const size_t half = release.size() / 2;
    std::atomic<bool> letGo{false};
    test::TestHttpsServer server;
    server.http().Get("/VelkaV2/velkapfx/version", [](const auto&, auto& res) {
        res.set_content(VELKA_PROBE_NEW_VERSION, "text/plain");
    });
    server.http().Get("/VelkaV2/velkapfx/AtPcFileUrl", [&server](const auto&, auto& res) {
        res.set_content(server.origin() + "/files/velkapc", "text/plain");
    });
    server.http().Get("/files/velkapc", [&](const auto&, auto& res) {
        res.set_content_provider(
            release.size(), "application/octet-stream",
            [&](size_t offset, size_t length, httplib::DataSink& sink) {
                // Past the half, the server thread waits up to 1500 × 20 ms, 30 seconds, for
                // letGo. It then ends the response, so a download that reaches here never
                // completes.
                if (offset >= half) {
                    for (int i = 0; i < 1500 && !letGo.load(); ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    return false;  // the client has gone by now
                }
                // Never sends beyond the half, even when the requested length would cross it.
                sink.write(release.data() + offset, std::min(length, half - offset));
                return true;
            });
    });
    server.Start();

    const DeploymentSettings settings = test::WriteTestDeployment(
        home.path(), server.origin(), server.caPem(), test::CertToPem(publisher.root.cert.get()));
    const std::string exe = home / "velkapc";
    const std::string oldRelease = ReadFileBytes(VELKA_PROBE_OLD);
    WriteFileBytes(exe, oldRelease);
    UpdateSystem system = RealUpdateSystem();
    system.executablePath = [&exe] { return exe; };
    std::atomic<int> starts{0};
    // Counts starts without running anything; a cancelled download must start nothing.
    system.startExecutable = [&starts](const std::string&, std::chrono::milliseconds) {
        ++starts;
        return StartCheck{0, true, {}};
    };
    system.reportStarted = [] { return false; };

    // Watches the window from the UI thread while the update check runs on its own.
    Seen seen;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<UpdateProgressDialog*>(widget);
            // Windows already cancelled are skipped, so the cancel button is pressed once per
            // window rather than on every tick.
            if (dialog == nullptr || !dialog->isVisible() || dialog->cancelled()) {
                continue;
            }
            QProgressBar* bar =
                dialog->findChild<QProgressBar*>(QStringLiteral("downloadProgress"));
            if (bar == nullptr || bar->value() <= 0) {
                continue;
            }
            seen.value = bar->value();
            seen.maximum = bar->maximum();
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                seen.versionShown |=
                    label->text().contains(QStringLiteral(VELKA_PROBE_NEW_VERSION));
            }
            // Presses the dialog's first push button, which this test relies on to cancel.
            dialog->findChild<QPushButton*>()->click();
        }
    });
    watcher.start(20);

    const UpdateResult result = CheckAndUpdateWithProgress(settings, system, nullptr);
    watcher.stop();
    // Releases the server thread still waiting past the half, so the server can shut down without
    // sitting out the 30-second wait.
    letGo = true;

    EXPECT_EQ(result.outcome, UpdateOutcome::Continue);
    EXPECT_TRUE(result.notice.empty());
    EXPECT_GT(seen.value, 0);
    // The bar counts KiB, so it can never pass the sent half. For example, a 2,000,000-byte
    // release gives a maximum of 1953 and a value of at most 976.
    EXPECT_LE(seen.value, static_cast<int>(half / 1024));
    EXPECT_EQ(seen.maximum, static_cast<int>(release.size() / 1024));
    EXPECT_TRUE(seen.versionShown);
    EXPECT_EQ(starts.load(), 0);
    EXPECT_EQ(ReadFileBytes(exe), oldRelease);
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc.dl"));
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc.tmp"));
    const std::string log = ReadFileBytes(home / ".velkapc/velkapc.log");
    EXPECT_NE(log.find("INFO - 使用者取消下載新版本, 已刪除未完成的檔案, 以目前版本繼續啟動"),
              std::string::npos)
        << log;
    // Puts back the version text read at the start, so later tests see the real one.
    SetLocalVersionText(savedVersion);
}

}  // namespace
}  // namespace velka
