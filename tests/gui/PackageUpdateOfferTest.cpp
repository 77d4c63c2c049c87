/*
 * Tests how a newer version that the install folder cannot take is offered as a system package
 * update. ScriptedPackages stands in for the package manager: its lambdas record each lookup and
 * update and return scripted results. ScriptedUserInterface answers questions from a queue and
 * records message boxes and quits. Each case checks the return value of OfferPackageUpdate, what
 * the user was asked and told, and whether the client quits. One test drives the real progress
 * window from a timer and clicks its cancel button; another checks that ShowUpdateOutcome passes
 * the offer's answer straight back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "Fakes.h"
#include "dialogs/UpdateProgressDialog.h"
#include "shell/PackageUpdateOffer.h"
#include "shell/PortalStartServices.h"
#include "update/SelfUpdate.h"

namespace velka {
namespace {

// Every case expects the package manager to be asked about exactly this path, and asked once.
constexpr char kExecutable[] = "/usr/lib/velkapc/velkapc";
// kNewer ends in a newline, so each expected message is two lines: it is followed by either the
// offer question or the apt commands in kManual.
const std::string kNewer = "已有新版本 1.0.3 可供使用。\n";
const std::string kManual = "請在終端機執行下列指令更新:\nsudo apt update && sudo apt upgrade";
const std::string kOffer =
    kNewer + "是否現在以系統的套件管理更新 velkapc? 系統會要求輸入系統管理員密碼。";

// Only the fields the tests read are set: "notice" is what the NotFromAPackage case expects to be
// shown, and "1.0.3" is what ShowUpdateOutcome must pass on to the offer.
UpdateResult NewerVersion() {
    UpdateResult result;
    result.outcome = UpdateOutcome::NewerVersionAvailable;
    result.notice = "notice";
    result.newerVersion = "1.0.3";
    return result;
}

// The system's package manager as the test scripts it.
struct ScriptedPackages {
    // When set, the lookup throws PackageManagerUnavailable, which is the NoPackageKit case.
    bool unavailable = false;
    // The default is an installed package; cases that are not from a package reset it, so the
    // lookup returns an empty optional.
    std::optional<InstalledPackage> owner =
        InstalledPackage{"velkapc;1.0.2~deb12;amd64;installed", "velkapc", "1.0.2~deb12"};
    // Returned unchanged by every update call, so each case decides how the update ends.
    PackageUpdateResult end;
    // The path is recorded before the lookup can throw, so a lookup that fails still shows up in
    // lookedUp.
    std::vector<std::string> lookedUp;
    std::vector<std::string> updated;

    // The lambdas capture this, so the ScriptedPackages must outlive the PackageManager it
    // returns. In the test, packages lives until the end of the body.
    PackageManager Manager() {
        PackageManager manager;
        manager.owningPackage = [this](const std::string& path) {
            lookedUp.push_back(path);
            if (unavailable) {
                throw PackageManagerUnavailable("The name is not activatable");
            }
            return owner;
        };
        manager.update = [this](const InstalledPackage& package, PackageUpdateProgress& progress) {
            updated.push_back(package.id);
            // Reports two steps before returning, so the offer receives progress updates during a
            // scripted run too.
            progress.Progressed(PackageStep::Refreshing, -1);
            progress.Progressed(PackageStep::Installing, 60);
            return end;
        };
        return manager;
    }
};

// answers queues the user's replies, and an empty queue means no question is expected. messages
// lists the expected boxes in order. updates says whether update must run, and ending gives both
// the expected return value and whether quit must be called once.
struct OfferCase {
    const char* name;
    bool unavailable;
    bool fromAPackage;
    std::deque<bool> answers;
    PackageUpdateEnd end;
    std::vector<std::string> messages;
    bool updates;
    bool ending;
};

class PackageUpdateOfferTest : public testing::TestWithParam<OfferCase> {};

// Only a package install that PackageKit can update, and whose user says yes, is updated; every
// other way ends with what the user can do, and only an installed update ends the client.
TEST_P(PackageUpdateOfferTest, OffersTheUpdateAndTellsHowItEnded) {
    const OfferCase& c = GetParam();
    ScriptedPackages packages;
    packages.unavailable = c.unavailable;
    if (!c.fromAPackage) {
        packages.owner.reset();
    }
    // The version is filled in only for Installed and the error text only for Failed; the expected
    // messages for those two cases show exactly these strings.
    packages.end = {c.end, c.end == PackageUpdateEnd::Installed ? "1.0.3~deb12" : "",
                    c.end == PackageUpdateEnd::Failed ? "E: Sub-process /usr/bin/dpkg failed" : ""};
    test::ScriptedUserInterface ui;
    ui.questionAnswers = c.answers;

    EXPECT_EQ(OfferPackageUpdate(NewerVersion(), kExecutable, packages.Manager(), ui, nullptr),
              c.ending);
    EXPECT_EQ(packages.lookedUp, std::vector<std::string>{kExecutable});
    EXPECT_EQ(ui.questions,
              c.answers.empty() ? std::vector<std::string>{} : std::vector<std::string>{kOffer});
    // Every scripted answer must have been used up, so the offer asked exactly as many questions
    // as the case scripted.
    EXPECT_TRUE(ui.questionAnswers.empty());
    EXPECT_EQ(ui.messageBoxes, c.messages);
    // owner is dereferenced only when updates is true, and every such case keeps the owner.
    EXPECT_EQ(packages.updated, c.updates ? std::vector<std::string>{packages.owner->id}
                                          : std::vector<std::string>{});
    EXPECT_EQ(ui.quitCount, c.ending ? 1 : 0);
    EXPECT_TRUE(ui.errorBoxes.empty());
}

// Without PackageKit the user gets the manual commands and is asked nothing. Without an owning
// package the result's own notice is shown. A declined offer shows the manual commands. Every
// ending other than Installed keeps the client open. The last argument names each instance after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Ends, PackageUpdateOfferTest,
    testing::Values(
        OfferCase{"NoPackageKit", true, true, {}, {}, {kNewer + kManual}, false, false},
        OfferCase{"NotFromAPackage", false, false, {}, {}, {"notice"}, false, false},
        OfferCase{"Declined", false, true, {false}, {}, {kNewer + kManual}, false, false},
        OfferCase{"Installed",
                  false,
                  true,
                  {true},
                  PackageUpdateEnd::Installed,
                  {"新版本 1.0.3~deb12 已安裝完成。\n請重新啟動用戶端: 按下確定後用戶端將關閉, "
                   "請再次開啟以使用新版本。"},
                  true,
                  true},
        OfferCase{"NoneAvailable",
                  false,
                  true,
                  {true},
                  PackageUpdateEnd::NoneAvailable,
                  {"系統的套件來源目前沒有 velkapc 的新版本。\n請稍後再試, "
                   "或向系統管理員確認套件來源。"},
                  true,
                  false},
        OfferCase{"NotAuthorized",
                  false,
                  true,
                  {true},
                  PackageUpdateEnd::NotAuthorized,
                  {"未取得系統管理員授權, 沒有更新。\n" + kManual},
                  true,
                  false},
        OfferCase{"Failed",
                  false,
                  true,
                  {true},
                  PackageUpdateEnd::Failed,
                  {"更新失敗: E: Sub-process /usr/bin/dpkg failed\n" + kManual},
                  true,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// The progress window shows the package manager's steps while the update runs on its own
// thread; its cancel reaches the update, which the user is then told was cancelled.
TEST(PackageUpdateProgressTest, ShowsTheStepsAndCancelReachesThePackageManager) {
    // Atomic because the update lambda writes it on the update's own thread while the test reads
    // it on the GUI thread.
    std::atomic<bool> cancelSeen{false};
    PackageManager packages;
    packages.owningPackage = [](const std::string&) {
        return InstalledPackage{"velkapc;1.0.2;amd64;installed", "velkapc", "1.0.2"};
    };
    // After reporting 40%, the lambda polls for a cancel every 10 ms, at most 1000 times (about 10
    // s), so a cancel that never arrives ends the test instead of hanging it. It returns Cancelled
    // either way.
    packages.update = [&cancelSeen](const InstalledPackage&, PackageUpdateProgress& progress) {
        progress.Progressed(PackageStep::Downloading, 40);
        for (int i = 0; i < 1000 && !progress.CancelRequested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cancelSeen = progress.CancelRequested();
        return PackageUpdateResult{PackageUpdateEnd::Cancelled, {}, {}};
    };

    // The window, once it shows the download at 40%, is cancelled as a user would.
    QString shownStep;
    // Stays -1 unless the watcher finds the dialog at 40%.
    int shownValue = -1;
    // The timer runs on the GUI thread while OfferPackageUpdate is still waiting for the update,
    // and checks the top-level widgets every 10 ms.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<UpdateProgressDialog*>(widget);
            // Waiting for the value 40 ensures the Downloading step has reached the window before
            // its label is read.
            if (dialog == nullptr || !dialog->isVisible() || dialog->progressBar().value() != 40) {
                continue;
            }
            shownStep = dialog->findChildren<QLabel*>().front()->text();
            shownValue = dialog->progressBar().value();
            // The watcher stops right after the click, so cancel is clicked only once.
            dialog->cancelButton().click();
            watcher.stop();
        }
    });
    watcher.start(10);

    test::ScriptedUserInterface ui;
    ui.questionAnswers = {true};
    // A cancelled update keeps the client open, so the offer returns false.
    EXPECT_FALSE(OfferPackageUpdate(NewerVersion(), kExecutable, packages, ui, nullptr));
    EXPECT_TRUE(cancelSeen.load());
    EXPECT_EQ(shownStep, QStringLiteral("正在下載新版本…"));
    EXPECT_EQ(shownValue, 40);
    EXPECT_EQ(ui.messageBoxes, std::vector<std::string>{"已取消更新。\n" + kManual});
}

// The start hands a newer version that its folder cannot take to the package manager's offer,
// whose answer decides whether the application ends.
TEST(PackageUpdateOfferTest, TheStartsOutcomeGoesToTheOffer) {
    // Running the test for both answers shows that ShowUpdateOutcome returns whatever the offer
    // returns, rather than a fixed value.
    for (const bool ending : {false, true}) {
        test::ScriptedUserInterface ui;
        std::vector<std::string> offered;
        EXPECT_EQ(ShowUpdateOutcome(NewerVersion(), ui,
                                    [&](const UpdateResult& result) {
                                        offered.push_back(result.newerVersion);
                                        return ending;
                                    }),
                  ending);
        EXPECT_EQ(offered, std::vector<std::string>{"1.0.3"});
        // For a newer version, ShowUpdateOutcome shows no box of its own and leaves telling the
        // user to the offer.
        EXPECT_TRUE(ui.messageBoxes.empty());
    }
}

}  // namespace
}  // namespace velka
