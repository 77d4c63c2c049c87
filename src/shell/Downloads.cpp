#include "shell/Downloads.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2 (a GNU extension)
#include <sys/stat.h>

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <cerrno>

#include "support/Logger.h"

namespace velka {

namespace {

// The engine writes a download to the name it was given with this added, and gives it that name
// once it is complete.
const QString kEngineInProgressSuffix = QStringLiteral(".download");

std::optional<std::pair<quint64, quint64>> IdentityOf(const QString& path) {
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<quint64>(st.st_dev), static_cast<quint64>(st.st_ino));
}

// The save dialog, starting at startPath (a folder and a name). The file at the chosen place,
// if any, is the one the dialog asked the user to replace: it is taken while the dialog accepts.
std::optional<SaveChoice> AskWhereToSave(QWidget& parent, const QString& startPath) {
    // The parent may go while the dialog runs, and take the dialog with it.
    const QPointer<QFileDialog> dialog =
        new QFileDialog(&parent, QStringLiteral("另存新檔"), startPath);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    SaveChoice choice;
    const auto remember = [&choice](const QString& file) { choice = {file, IdentityOf(file)}; };
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, remember);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    const bool stillThere = !dialog.isNull();
    delete dialog.data();
    if (!accepted || !stillThere || choice.path.isEmpty()) {
        return std::nullopt;
    }
    return choice;
}

// A hidden name beside the chosen one that no file has yet.
QString PartialPath(const QString& chosenPath) {
    const QFileInfo chosen(chosenPath);
    for (;;) {
        const QString candidate = chosen.dir().filePath(
            QStringLiteral(".%1.%2.part")
                .arg(chosen.fileName())
                .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        if (!QFileInfo::exists(candidate) &&
            !QFileInfo::exists(candidate + kEngineInProgressSuffix)) {
            return candidate;
        }
    }
}

}  // namespace

QString SafeDownloadName(const QString& suggested) {
    // A server written for Windows clients may use either separator.
    QString name = suggested.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    // Control characters, NUL among them, and the format characters that can make a name show
    // another extension than it has.
    name.removeIf([](QChar ch) {
        return ch.category() == QChar::Other_Control || ch.category() == QChar::Other_Format;
    });
    name = name.trimmed();
    while (name.startsWith(QLatin1Char('.'))) {
        name.remove(0, 1);
    }
    return name.isEmpty() ? QStringLiteral("download") : name;
}

DownloadWindow::DownloadWindow(QWidget& parent, QWebEngineDownloadRequest& download,
                               SaveChoice chosen, QString partialPath)
    : QDialog(&parent, Qt::Window),
      chosen_(std::move(chosen)),
      partialPath_(std::move(partialPath)),
      downloadId_(download.id()),
      status_(new QLabel(QStringLiteral("下載中…"), this)),
      progress_(new QProgressBar(this)),
      button_(new QPushButton(QStringLiteral("取消"), this)) {
    setWindowTitle(QStringLiteral("下載"));
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QFileInfo(chosen_.path).fileName(), this);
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
        case QWebEngineDownloadRequest::DownloadCompleted:
            // Where the engine really wrote, should it have adjusted the name.
            MoveIntoPlace(
                QDir(download_->downloadDirectory()).filePath(download_->downloadFileName()));
            break;
        case QWebEngineDownloadRequest::DownloadCancelled:
            Finish(false, QStringLiteral("已取消下載"));
            break;
        default:
            Finish(false, QStringLiteral("下載失敗: ") + download_->interruptReasonString());
            break;
    }
}

void DownloadWindow::MoveIntoPlace(const QString& written) {
    partialPath_ = written;
    for (;;) {
        const QByteArray from = QFile::encodeName(written);
        const QByteArray to = QFile::encodeName(chosen_.path);
        // Never over a file that took the name after the user chose it; only over the one the
        // user agreed to replace, if it is still that one.
        int error =
            ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0
                ? 0
                : errno;
        if (error == EEXIST && chosen_.replacing && IdentityOf(chosen_.path) == chosen_.replacing) {
            error = ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
        }
        if (error == 0) {
            Finish(true, QStringLiteral("下載完成: ") + chosen_.path);
            return;
        }
        if (error != EEXIST) {
            Finish(false, QStringLiteral("下載失敗: 無法存成 ") + chosen_.path);
            return;
        }
        Logger::Write(
            "下載的檔名已被另一個檔案佔用，重新詢問存放位置: " + chosen_.path.toStdString(),
            LogLevel::Warn);
        const QPointer<DownloadWindow> self = this;
        std::optional<SaveChoice> again = AskWhereToSave(*this, chosen_.path);
        if (!self) {
            return;  // the window went while the user was asked; the file went with it
        }
        if (!again) {
            Finish(false, QStringLiteral("已取消下載"));
            return;
        }
        chosen_ = std::move(*again);
    }
}

void DownloadWindow::Finish(bool succeeded, const QString& text) {
    finished_ = true;
    if (!succeeded) {
        RemovePartialFile();
    }
    Logger::Info(text.toStdString());
    status_->setText(text);
    if (succeeded) {
        progress_->setRange(0, 1);
        progress_->setValue(1);
    }
    button_->setText(QStringLiteral("關閉"));
}

void DownloadWindow::RemovePartialFile() const {
    // The engine writes to its own in-progress file until the download is complete; it removes
    // that file itself on a cancel, but not before its profile goes when the window closes.
    QFile::remove(partialPath_);
    QFile::remove(partialPath_ + kEngineInProgressSuffix);
}

Downloads::Downloads(QWebEngineProfile& profile, QWidget& window)
    : profile_(profile), window_(window) {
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
    // The user's download folder, or the home folder where there is none. Not the request's
    // own folder: the engine puts there whatever folder part the server's name carries.
    QDir folder(profile_.downloadPath());
    if (!folder.exists()) {
        folder = QDir::home();
    }
    std::optional<SaveChoice> chosen =
        AskWhereToSave(window_, folder.filePath(SafeDownloadName(download->suggestedFileName())));
    if (!chosen) {
        download->cancel();
        return;
    }
    const QString partial = PartialPath(chosen->path);
    const QFileInfo partialInfo(partial);
    download->setDownloadDirectory(partialInfo.absolutePath());
    download->setDownloadFileName(partialInfo.fileName());
    auto* window = new DownloadWindow(window_, *download, std::move(*chosen), partial);
    window->setAttribute(Qt::WA_DeleteOnClose);
    windows_.Add(window);
    download->accept();
    window->show();
}

}  // namespace velka
