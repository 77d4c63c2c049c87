#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "shell/WindowList.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace velka {

// Where the user chose to save a download.
struct SaveChoice {
    QString path;
    // Device and inode of the file that was at path when the user chose it and agreed to
    // replace it; nothing when no file was there.
    std::optional<std::pair<quint64, quint64>> replacing;
};

// The name a server suggests for a download, cut to a plain name in a folder: its last
// component, without control characters (NUL among them), leading dots or surrounding blanks;
// "download" when nothing is left.
QString SafeDownloadName(const QString& suggested);

// One download on its way to the name the user chose: its progress, then whether it finished or
// failed. The engine writes to a hidden partial file beside the chosen name, which gets the
// chosen name only once it is complete, so that a cancelled or failed download leaves nothing
// under that name (and the engine's partial file is removed). The finished file replaces only
// the file the user agreed to replace; when another has taken the name meanwhile, the user is
// asked again.
class DownloadWindow : public QDialog {
    Q_OBJECT

  public:
    DownloadWindow(QWidget& parent, QWebEngineDownloadRequest& download, SaveChoice chosen,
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
    void MoveIntoPlace(const QString& written);
    void Finish(bool succeeded, const QString& text);
    void RemovePartialFile() const;

    QPointer<QWebEngineDownloadRequest> download_;
    SaveChoice chosen_;
    QString partialPath_;
    quint32 downloadId_;
    bool finished_ = false;
    QLabel* status_;
    QProgressBar* progress_;
    QPushButton* button_;
};

// Offers every download of the profile's pages to the user: a save dialog that starts in the
// profile's download folder with the name the server suggests (SafeDownloadName), then a
// DownloadWindow.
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

    QWebEngineProfile& profile_;
    QWidget& window_;
    WindowList<DownloadWindow> windows_;
};

}  // namespace velka
