#include "shell/UpdateWithProgress.h"

#include <QEventLoop>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "dialogs/UpdateProgressDialog.h"

namespace velka {

namespace {

// Carries what the update check tells from its thread to the window, and the cancel back.
class ProgressRelay : public UpdateProgress {
  public:
    explicit ProgressRelay(UpdateProgressDialog& dialog) : dialog_(&dialog) {}

    void DownloadStarting(const std::string& version) override {
        Post([version](UpdateProgressDialog& dialog) {
            dialog.ShowDownload(QString::fromStdString(version).trimmed());
        });
    }

    void DownloadProgressed(uint64_t received, uint64_t total) override {
        // The transfer reports every few kilobytes; the window needs a few updates a second, and
        // the last one.
        const auto now = std::chrono::steady_clock::now();
        const bool complete = total > 0 && received == total;
        if (!complete && now - lastShown_ < std::chrono::milliseconds(50)) {
            return;
        }
        lastShown_ = now;
        Post([received, total](UpdateProgressDialog& dialog) {
            dialog.SetProgress(received, total);
        });
    }

    bool CancelRequested() override { return cancel_.load(); }

    void Installing() override {
        Post([](UpdateProgressDialog& dialog) { dialog.ShowInstalling(); });
    }

    void Cancel() { cancel_.store(true); }

  private:
    template <typename F>
    void Post(F change) {
        // Queued to the window's thread; dropped if the window is gone by then.
        QMetaObject::invokeMethod(
            dialog_.data(),
            [dialog = dialog_, change] {
                if (dialog) {
                    change(*dialog);
                }
            },
            Qt::QueuedConnection);
    }

    QPointer<UpdateProgressDialog> dialog_;
    std::atomic<bool> cancel_{false};
    std::chrono::steady_clock::time_point lastShown_{};
};

// What the user reads of each step of a package update.
QString PackageStepText(PackageStep step) {
    switch (step) {
        case PackageStep::Starting:
            return QStringLiteral("正在準備更新…");
        case PackageStep::Authorizing:
            return QStringLiteral("等待系統管理員授權…");
        case PackageStep::WaitingForOthers:
            return QStringLiteral("等待其他套件管理程式結束…");
        case PackageStep::Refreshing:
            return QStringLiteral("正在讀取套件來源…");
        case PackageStep::Downloading:
            return QStringLiteral("正在下載新版本…");
        case PackageStep::Installing:
            return QStringLiteral("正在安裝新版本…");
    }
    return {};
}

// Carries the package manager's steps from the update's thread to the window, and the cancel
// back.
class PackageProgressRelay : public PackageUpdateProgress {
  public:
    explicit PackageProgressRelay(UpdateProgressDialog& dialog) : dialog_(&dialog) {}

    void Progressed(PackageStep step, int percent) override {
        QMetaObject::invokeMethod(
            dialog_.data(),
            [dialog = dialog_, step, percent] {
                if (dialog) {
                    dialog->ShowPackageStep(PackageStepText(step), percent,
                                            step != PackageStep::Installing);
                }
            },
            Qt::QueuedConnection);
    }

    bool CancelRequested() override { return cancel_.load(); }

    void Cancel() { cancel_.store(true); }

  private:
    QPointer<UpdateProgressDialog> dialog_;
    std::atomic<bool> cancel_{false};
};

}  // namespace

void RunBesideEventLoop(const std::function<void()>& work, const std::function<void()>& stop) {
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done.store(true);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done.load()) {
        loop.exec();
    }
    if (!done.load()) {
        // The application is quitting under us: stop what can be stopped and wait for the rest.
        stop();
    }
    worker.join();
}

UpdateResult CheckAndUpdateWithProgress(const DeploymentSettings& settings,
                                        const UpdateSystem& system, QWidget* parent,
                                        const ServerVersionSource& serverVersion) {
    UpdateProgressDialog dialog(parent);
    ProgressRelay relay(dialog);
    QObject::connect(&dialog, &UpdateProgressDialog::cancelRequested, &dialog,
                     [&relay] { relay.Cancel(); });
    UpdateResult result;
    RunBesideEventLoop([&] { result = CheckAndUpdate(settings, system, relay, serverVersion); },
                       [&relay] { relay.Cancel(); });
    dialog.hide();
    return result;
}

PackageUpdateResult UpdatePackageWithProgress(const PackageManager& packages,
                                              const InstalledPackage& package, QWidget* parent) {
    UpdateProgressDialog dialog(parent);
    PackageProgressRelay relay(dialog);
    QObject::connect(&dialog, &UpdateProgressDialog::cancelRequested, &dialog,
                     [&relay] { relay.Cancel(); });
    dialog.ShowPackageStep(PackageStepText(PackageStep::Starting), -1, true);
    PackageUpdateResult result;
    RunBesideEventLoop(
        [&] {
            try {
                result = packages.update(package, relay);
            } catch (const std::exception& error) {
                result = {PackageUpdateEnd::Failed, {}, error.what()};
            }
        },
        [&relay] { relay.Cancel(); });
    dialog.hide();
    return result;
}

}  // namespace velka
