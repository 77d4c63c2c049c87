#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <vector>

#include "shell/WindowList.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace velka {

// One download on its way to the name the user chose: its progress, then whether it finished or
// failed. The engine writes to a hidden partial file beside the chosen name, which gets the
// chosen name only once it is complete, so that a cancelled or failed download leaves nothing
// under that name (and the partial file is removed).
class DownloadWindow : public QDialog {
    Q_OBJECT

  public:
    DownloadWindow(QWidget& parent, QWebEngineDownloadRequest& download, QString chosenPath,
                   QString partialPath);
    ~DownloadWindow() override;

    bool finished() const { return finished_; }
    QString statusText() const;
    quint32 downloadId() const { return downloadId_; }
    const QString& partialPath() const { return partialPath_; }
    // Shows this request from now on: the engine's own restart of the same download.
    void Follow(QWebEngineDownloadRequest& download);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void Progress();
    void StateChanged();
    void Finish(bool succeeded, const QString& text);
    void RemovePartialFile() const;

    QPointer<QWebEngineDownloadRequest> download_;
    QString chosenPath_;
    QString partialPath_;
    quint32 downloadId_;
    bool finished_ = false;
    QLabel* status_;
    QProgressBar* progress_;
    QPushButton* button_;
};

// Offers every download of the profile's pages to the user: a save dialog that starts in the
// download folder with the name the server suggests, then a DownloadWindow.
class Downloads : public QObject {
    Q_OBJECT

  public:
    Downloads(QWebEngineProfile& profile, QWidget& window);
    // Cancels what is still running; no partial file stays behind.
    ~Downloads() override;

    // The windows of the downloads of this run, oldest first.
    std::vector<DownloadWindow*> windows() const;

  private:
    void Requested(QWebEngineDownloadRequest* download);

    QWidget& window_;
    WindowList<DownloadWindow> windows_;
};

}  // namespace velka
