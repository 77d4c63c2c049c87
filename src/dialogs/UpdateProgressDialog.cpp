/*
 * Drives a progress window through a download and its install. ShowDownload shows it with a busy
 * bar; SetProgress maps byte counts onto the bar in kilobytes; ShowInstalling and ShowPackageStep
 * change the text and whether Cancel still works. The installing_ and cancelled_ flags, shared by
 * these methods and reject, decide whether a cancel is taken. A cancel is taken at most once, and
 * reject never closes the window itself.
 */
#include "dialogs/UpdateProgressDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "dialogs/ApplicationInfo.h"

namespace velka {

namespace {

// Rounds down to whole kilobytes and caps the result at the largest int, since QProgressBar takes
// int: 1536 bytes gives 1.
int Kilobytes(uint64_t bytes) {
    return static_cast<int>(
        std::min<uint64_t>(bytes / 1024, static_cast<uint64_t>(std::numeric_limits<int>::max())));
}

// Rounds up, unlike the bar: 1 byte shows as "1 KB", 0 bytes as "0 KB".
QString KilobyteText(uint64_t bytes) {
    return QString::number(static_cast<qulonglong>((bytes + 1023) / 1024)) + QStringLiteral(" KB");
}

}  // namespace

UpdateProgressDialog::UpdateProgressDialog(QWidget* parent)
    : QDialog(parent),
      title_(new QLabel(this)),
      amount_(new QLabel(this)),
      bar_(new QProgressBar(this)),
      cancel_(new QPushButton(QStringLiteral("取消"), this)) {
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    // Blocks input only to the parent window and its ancestors.
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("UpdateProgressDialog"));
    bar_->setObjectName(QStringLiteral("downloadProgress"));
    bar_->setRange(0, 0);  // busy until the size is known
    bar_->setTextVisible(false);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(cancel_, QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &UpdateProgressDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_);
    layout->addWidget(bar_);
    layout->addWidget(amount_);
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

void UpdateProgressDialog::ShowDownload(const QString& version) {
    title_->setText(QStringLiteral("正在下載新版本 ") + version);
    amount_->setText(QStringLiteral("連線中…"));
    show();
}

void UpdateProgressDialog::SetProgress(uint64_t received, uint64_t total) {
    // Once installing, late download reports must not change the full bar or the text.
    if (installing_) {
        return;
    }
    if (total > 0) {
        // At least 1, so a total below 1024 bytes does not give a 0..0 range, which would turn the
        // bar back to busy.
        bar_->setRange(0, std::max(Kilobytes(total), 1));
        bar_->setValue(std::min(Kilobytes(received), bar_->maximum()));
        amount_->setText(KilobyteText(received) + QStringLiteral(" / ") + KilobyteText(total));
    } else {
        amount_->setText(QStringLiteral("已下載 ") + KilobyteText(received));
    }
}

void UpdateProgressDialog::ShowInstalling() {
    installing_ = true;
    // A bar still busy (maximum 0) is left busy.
    if (bar_->maximum() > 0) {
        bar_->setValue(bar_->maximum());
    }
    title_->setText(QStringLiteral("正在安裝並啟動新版本…"));
    cancel_->setEnabled(false);
}

void UpdateProgressDialog::ShowPackageStep(const QString& step, int percent, bool cancellable) {
    title_->setText(step);
    if (percent >= 0) {
        bar_->setRange(0, 100);
        bar_->setValue(percent);
        amount_->setText(QString::number(percent) + QStringLiteral("%"));
    } else {
        bar_->setRange(0, 0);
        amount_->clear();
    }
    // A step that cannot be cancelled sets installing_, so reject then does nothing; a later
    // cancellable step clears it again.
    installing_ = !cancellable;
    cancel_->setEnabled(cancellable && !cancelled_);
    // After a cancel, later steps still say it is being cancelled and keep the button off.
    if (cancelled_) {
        amount_->setText(QStringLiteral("取消中…"));
    }
    show();
}

void UpdateProgressDialog::reject() {
    // The window goes when the update check ends, not before: a cancel only asks the download to
    // stop, and nothing can be stopped once the new version is being installed.
    if (installing_ || cancelled_) {
        return;
    }
    // Set before the signal, so a second Escape or click while the download stops is ignored.
    cancelled_ = true;
    cancel_->setEnabled(false);
    amount_->setText(QStringLiteral("取消中…"));
    emit cancelRequested();
}

}  // namespace velka
