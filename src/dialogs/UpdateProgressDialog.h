#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velka {

// The small window shown while a new version downloads: which version, how far it got (bytes of
// the total when the server said the size) and a cancel button. Escape and the close box cancel
// too. Once the download is complete the window says the new version is being installed and
// cannot be cancelled any more. For a package install it shows the steps of the system's package
// manager instead.
class UpdateProgressDialog : public QDialog {
    Q_OBJECT

  public:
    explicit UpdateProgressDialog(QWidget* parent = nullptr);

    void ShowDownload(const QString& version);
    // total 0: the server did not say the size.
    void SetProgress(uint64_t received, uint64_t total);
    void ShowInstalling();
    // A step of the package manager's update: what it does, how far (0 to 100, -1: not known),
    // and whether it can still be cancelled.
    void ShowPackageStep(const QString& step, int percent, bool cancellable);

    bool cancelled() const { return cancelled_; }
    // In kilobytes (1024 bytes) of the download.
    QProgressBar& progressBar() { return *bar_; }
    QPushButton& cancelButton() { return *cancel_; }

  signals:
    void cancelRequested();

  public slots:
    void reject() override;

  private:
    QLabel* title_;
    QLabel* amount_;
    QProgressBar* bar_;
    QPushButton* cancel_;
    bool cancelled_ = false;
    bool installing_ = false;
};

}  // namespace velka
