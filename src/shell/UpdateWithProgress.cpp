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

// Carries changes from an update's thread to its progress window, and the user's cancel (the
// window's button, Escape, its close box) back.
class WindowRelay {
  public:
    explicit WindowRelay(UpdateProgressDialog& dialog) : dialog_(&dialog) {
        QObject::connect(&dialog, &UpdateProgressDialog::cancelRequested, &dialog,
                         [this] { Cancel(); });
    }

    void Cancel() { cancel_.store(true); }
    bool Cancelled() const { return cancel_.load(); }

  protected:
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

  private:
    QPointer<UpdateProgressDialog> dialog_;
    std::atomic<bool> cancel_{false};
};

// What the update check tells, shown as the download's progress.
class ProgressRelay : public UpdateProgress, public WindowRelay {
  public:
    using WindowRelay::WindowRelay;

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

    bool CancelRequested() override { return Cancelled(); }

    void Installing() override {
        Post([](UpdateProgressDialog& dialog) { dialog.ShowInstalling(); });
    }

  private:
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

// The package manager's steps, shown as they come.
class PackageProgressRelay : public PackageUpdateProgress, public WindowRelay {
  public:
    explicit PackageProgressRelay(UpdateProgressDialog& dialog) : WindowRelay(dialog) {
        Progressed(PackageStep::Starting, -1);
    }

    void Progressed(PackageStep step, int percent) override {
        Post([step, percent](UpdateProgressDialog& dialog) {
            dialog.ShowPackageStep(PackageStepText(step), percent, step != PackageStep::Installing);
        });
    }

    bool CancelRequested() override { return Cancelled(); }
};

// Runs work(relay) beside the event loop with a progress window owned by parent, which shows what
// the relay carries; the window's cancel, or the application's quit, cancels through the relay.
template <typename Relay, typename Work>
auto WithProgressWindow(QWidget* parent, const Work& work) {
    UpdateProgressDialog dialog(parent);
    Relay relay(dialog);
    decltype(work(relay)) result;
    RunBesideEventLoop([&] { result = work(relay); }, [&relay] { relay.Cancel(); });
    dialog.hide();
    return result;
}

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
    return WithProgressWindow<ProgressRelay>(parent, [&](ProgressRelay& relay) {
        return CheckAndUpdate(settings, system, relay, serverVersion);
    });
}

PackageUpdateResult UpdatePackageWithProgress(const PackageManager& packages,
                                              const InstalledPackage& package, QWidget* parent) {
    return WithProgressWindow<PackageProgressRelay>(
        parent, [&](PackageProgressRelay& relay) -> PackageUpdateResult {
            try {
                return packages.update(package, relay);
            } catch (const std::exception& error) {
                return {PackageUpdateEnd::Failed, {}, error.what()};
            }
        });
}

}  // namespace velka
