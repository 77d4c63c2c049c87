#include "shell/UpdateWithProgress.h"

#include <QEventLoop>
#include <QPointer>
#include <atomic>
#include <chrono>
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

}  // namespace

UpdateResult CheckAndUpdateWithProgress(const DeploymentSettings& settings,
                                        const UpdateSystem& system, QWidget* parent,
                                        const ServerVersionSource& serverVersion) {
    UpdateProgressDialog dialog(parent);
    ProgressRelay relay(dialog);
    QObject::connect(&dialog, &UpdateProgressDialog::cancelRequested, &dialog,
                     [&relay] { relay.Cancel(); });

    QEventLoop loop;
    UpdateResult result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = CheckAndUpdate(settings, system, relay, serverVersion);
        done.store(true);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done.load()) {
        loop.exec();
    }
    if (!done.load()) {
        // The application is quitting under us: stop what can be stopped and wait for the rest.
        relay.Cancel();
    }
    worker.join();
    dialog.hide();
    return result;
}

}  // namespace velka
