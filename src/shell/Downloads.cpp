#include "shell/Downloads.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <cstdio>

#include "support/Logger.h"

namespace velka {

namespace {

// A hidden name beside the chosen one that no file has yet.
QString PartialPath(const QString& chosenPath) {
    const QFileInfo chosen(chosenPath);
    for (;;) {
        const QString candidate = chosen.dir().filePath(
            QStringLiteral(".%1.%2.part")
                .arg(chosen.fileName())
                .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        if (!QFileInfo::exists(candidate)) {
            return candidate;
        }
    }
}

}  // namespace

DownloadWindow::DownloadWindow(QWidget& parent, QWebEngineDownloadRequest& download,
                               QString chosenPath, QString partialPath)
    : QDialog(&parent, Qt::Window),
      chosenPath_(std::move(chosenPath)),
      partialPath_(std::move(partialPath)),
      downloadId_(download.id()),
      status_(new QLabel(QStringLiteral("下載中…"), this)),
      progress_(new QProgressBar(this)),
      button_(new QPushButton(QStringLiteral("取消"), this)) {
    setWindowTitle(QStringLiteral("下載"));
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QFileInfo(chosenPath_).fileName(), this);
    name->setObjectName(QStringLiteral("name"));
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    layout->addWidget(name);
    layout->addWidget(progress_);
    layout->addWidget(status_);
    layout->addWidget(button_, 0, Qt::AlignRight);
    progress_->setRange(0, 0);  // busy until the size is known
    resize(360, sizeHint().height());

    connect(button_, &QPushButton::clicked, this, [this] {
        if (finished_) {
            close();
        } else if (download_) {
            download_->cancel();
        }
    });
    Follow(download);
}

void DownloadWindow::Follow(QWebEngineDownloadRequest& download) {
    if (download_ && download_ != &download) {
        disconnect(download_, nullptr, this, nullptr);
    }
    download_ = &download;
    connect(&download, &QWebEngineDownloadRequest::receivedBytesChanged, this,
            &DownloadWindow::Progress);
    connect(&download, &QWebEngineDownloadRequest::totalBytesChanged, this,
            &DownloadWindow::Progress);
    connect(&download, &QWebEngineDownloadRequest::isFinishedChanged, this,
            &DownloadWindow::StateChanged);
}

DownloadWindow::~DownloadWindow() {
    if (!finished_) {
        if (download_) {
            download_->cancel();
        }
        RemovePartialFile();
    }
}

QString DownloadWindow::statusText() const {
    return status_->text();
}

void DownloadWindow::closeEvent(QCloseEvent* event) {
    // Closing the window of a running download ends the download.
    if (!finished_ && download_) {
        download_->cancel();
    }
    QDialog::closeEvent(event);
}

void DownloadWindow::Progress() {
    if (!download_ || finished_) {
        return;
    }
    const qint64 total = download_->totalBytes();
    if (total > 0) {
        // In kibibytes, so that large files stay within the bar's int range.
        progress_->setRange(0, static_cast<int>(total / 1024) + 1);
        progress_->setValue(static_cast<int>(download_->receivedBytes() / 1024));
    }
}

void DownloadWindow::StateChanged() {
    if (!download_ || !download_->isFinished() || finished_) {
        return;
    }
    switch (download_->state()) {
        case QWebEngineDownloadRequest::DownloadCompleted: {
            // Where the engine really wrote, should it have adjusted the name.
            const QString written =
                QDir(download_->downloadDirectory()).filePath(download_->downloadFileName());
            if (std::rename(QFile::encodeName(written).constData(),
                            QFile::encodeName(chosenPath_).constData()) == 0) {
                Finish(true, QStringLiteral("下載完成: ") + chosenPath_);
            } else {
                partialPath_ = written;
                Finish(false, QStringLiteral("下載失敗: 無法存成 ") + chosenPath_);
            }
            break;
        }
        case QWebEngineDownloadRequest::DownloadCancelled:
            Finish(false, QStringLiteral("已取消下載"));
            break;
        default:
            Finish(false, QStringLiteral("下載失敗: ") + download_->interruptReasonString());
            break;
    }
}

void DownloadWindow::Finish(bool succeeded, const QString& text) {
    finished_ = true;
    if (!succeeded) {
        RemovePartialFile();
    }
    Logger::Info(text.toStdWString());
    status_->setText(text);
    if (succeeded) {
        progress_->setRange(0, 1);
        progress_->setValue(1);
    }
    button_->setText(QStringLiteral("關閉"));
}

void DownloadWindow::RemovePartialFile() const {
    // The engine may keep its own intermediate file beside the one it was given.
    QFile::remove(partialPath_);
    QFile::remove(partialPath_ + QStringLiteral(".crdownload"));
}

Downloads::Downloads(QWebEngineProfile& profile, QWidget& window) : window_(window) {
    connect(&profile, &QWebEngineProfile::downloadRequested, this, &Downloads::Requested);
}

// The list deletes the windows, and each cancels its download.
Downloads::~Downloads() = default;

std::vector<DownloadWindow*> Downloads::windows() const {
    return windows_.Open();
}

// The engine cancels a download that is not accepted before this returns.
void Downloads::Requested(QWebEngineDownloadRequest* download) {
    // The engine starts a broken download again by itself and asks anew: it goes on under the
    // partial name already chosen, in the window it already has.
    for (DownloadWindow* window : windows_.Open()) {
        if (!window->finished() && window->downloadId() == download->id()) {
            const QFileInfo partial(window->partialPath());
            download->setDownloadDirectory(partial.absolutePath());
            download->setDownloadFileName(partial.fileName());
            window->Follow(*download);
            download->accept();
            return;
        }
    }
    // The user's download folder, or the home folder where there is none.
    QDir folder(download->downloadDirectory());
    if (!folder.exists()) {
        folder = QDir::home();
    }
    QFileDialog dialog(&window_, QStringLiteral("另存新檔"),
                       folder.filePath(download->suggestedFileName()));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        download->cancel();
        return;
    }
    const QString chosen = dialog.selectedFiles().constFirst();
    const QString partial = PartialPath(chosen);
    const QFileInfo partialInfo(partial);
    download->setDownloadDirectory(partialInfo.absolutePath());
    download->setDownloadFileName(partialInfo.fileName());
    auto* window = new DownloadWindow(window_, *download, chosen, partial);
    window->setAttribute(Qt::WA_DeleteOnClose);
    windows_.Add(window);
    download->accept();
    window->show();
}

}  // namespace velka
