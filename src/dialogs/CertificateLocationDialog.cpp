/*
 * A path-choosing dialog. The caller sets the public flags and selectedPath; exec() applies the
 * window flags, and Open() fills the path box, label and title from them. Browse opens either a
 * file picker or a folder picker, and the folder picker hides its Cancel button and ignores reject
 * when cancelling is not allowed. Ok trims the text and has CheckPath test it against the
 * filesystem. It then either shows the refusal in a message box or stores the trimmed path and
 * accepts. The path box is read-only, so its text changes only through the pickers or through Open
 * restoring selectedPath.
 */
#include "dialogs/CertificateLocationDialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>

#include "dialogs/ApplicationInfo.h"

namespace velka {

namespace {

// The folder picker of the no-cancel set-up can only be left with a choice.
class FolderPicker : public QFileDialog {
  public:
    FolderPicker(QWidget* parent, bool mayCancel) : QFileDialog(parent), mayCancel_(mayCancel) {
        setWindowTitle(QStringLiteral("請選擇憑證檔儲存位置"));
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly);
        setOption(QFileDialog::DontUseNativeDialog);
        // With only a title hint the picker has no close box, so the window manager offers no way
        // out of it.
        if (!mayCancel_) {
            setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        }
    }

    void showEvent(QShowEvent* event) override {
        QFileDialog::showEvent(event);
        // The picker's own widgets exist only once it is shown.
        if (auto* buttons = findChild<QDialogButtonBox*>(); buttons && !mayCancel_) {
            if (QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel)) {
                cancel->setEnabled(false);
                cancel->hide();
            }
        }
    }

    // Escape comes here too: when cancelling is not allowed it is swallowed and the picker stays
    // open.
    void reject() override {
        if (mayCancel_) {
            QFileDialog::reject();
        }
    }

  private:
    bool mayCancel_;
};

// toStdString gives UTF-8, the encoding selectedPath is kept in.
std::filesystem::path FsPath(const QString& text) {
    return std::filesystem::path(text.toStdString());
}

}  // namespace

CertificateLocationDialog::CertificateLocationDialog(QWidget* parent)
    : QDialog(parent),
      label_(new QLabel(QStringLiteral("請指定憑證儲存資料夾路徑及檔案名稱:"), this)),
      path_(new QPlainTextEdit(this)),
      browse_(new QPushButton(QStringLiteral("瀏覽"), this)),
      ok_(new QPushButton(QStringLiteral("確定"), this)),
      cancel_(new QPushButton(QStringLiteral("取消"), this)) {
    setWindowTitle(QStringLiteral("憑證檔儲存資訊"));
    path_->setObjectName(QStringLiteral("path"));
    path_->setReadOnly(true);
    // Without wrapping, a long path stays on one line and scrolls sideways.
    path_->setLineWrapMode(QPlainTextEdit::NoWrap);
    path_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // As the default button, OK is pressed by Enter, so Enter runs Ok() and its checks.
    ok_->setDefault(true);

    auto* grid = new QGridLayout(this);
    grid->addWidget(label_, 0, 0);
    grid->addWidget(browse_, 0, 1);
    grid->addWidget(path_, 1, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(ok_);
    grid->addLayout(buttons, 2, 0, 1, 2);
    // OK sits 20 pixels from the right and bottom edges.
    grid->setContentsMargins(11, 11, 20, 20);
    resize(390, 170);

    connect(browse_, &QPushButton::clicked, this, &CertificateLocationDialog::Browse);
    connect(ok_, &QPushButton::clicked, this, &CertificateLocationDialog::Ok);
    // Cancel goes through the overridden reject, so it follows the same MayCancel rule as Escape.
    connect(cancel_, &QPushButton::clicked, this, &CertificateLocationDialog::reject);
}

// The flags are set before the base exec shows the window: setWindowFlags on a visible widget
// hides it.
int CertificateLocationDialog::exec() {
    if (!keepSystemMenu) {
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    }
    Open();
    return QDialog::exec();
}

void CertificateLocationDialog::Open() {
    path_->setPlainText(QString::fromStdString(selectedPath));
    // In folder mode the title set by the constructor stays.
    if (!folderMode) {
        setWindowTitle(saveMode ? QStringLiteral("憑證檔存檔資訊")
                                : QStringLiteral("憑證檔讀取資訊"));
    }
    static const QString labels[2][2] = {
        {QStringLiteral("請指定憑證讀取資料夾路徑及檔案名稱:"),
         QStringLiteral("請指定憑證讀取資料夾路徑:")},
        {QStringLiteral("請指定憑證存檔資料夾路徑及檔案名稱:"),
         QStringLiteral("請指定憑證檔儲存之資料夾路徑:")},
    };
    // Indexed [saveMode][folderMode]: saveMode true with folderMode false picks the label asking
    // where to save the file.
    label_->setText(labels[saveMode][folderMode]);
    // The Cancel button is hidden at every opening, so Escape and the close box are the only ways
    // to cancel.
    cancel_->hide();
}

// When cancelling is not allowed, the dialog stays open and the path box goes back to
// selectedPath, dropping anything picked since opening.
void CertificateLocationDialog::reject() {
    if (MayCancel()) {
        QDialog::reject();
        return;
    }
    // No way out but a valid choice: back to the path the dialog opened with.
    Open();
}

void CertificateLocationDialog::Browse() {
    if (folderMode) {
        BrowseFolder();
    } else {
        BrowseFile();
    }
}

// A cancelled picker leaves the text as it was; the picked file is only checked later, on OK.
void CertificateLocationDialog::BrowseFile() {
    QFileDialog picker(this);
    picker.setFileMode(QFileDialog::ExistingFile);
    picker.setOption(QFileDialog::DontUseNativeDialog);
    picker.setDefaultSuffix(QStringLiteral("pfx"));
    picker.setNameFilters({QStringLiteral("PFX Files (*.pfx)"), QStringLiteral("所有檔案 (*)")});
    if (picker.exec() == QDialog::Accepted && !picker.selectedFiles().isEmpty()) {
        path_->setPlainText(picker.selectedFiles().constFirst());
    }
}

void CertificateLocationDialog::BrowseFolder() {
    // The folder picker follows the same cancel rule as this dialog.
    FolderPicker picker(this, MayCancel());
    if (picker.exec() != QDialog::Accepted || picker.selectedFiles().isEmpty()) {
        return;
    }
    QString folder = picker.selectedFiles().constFirst();
    std::error_code ignored;
    // A file name can then be appended directly.
    if (std::filesystem::is_directory(FsPath(folder), ignored) && !folder.endsWith('/')) {
        folder += '/';
    }
    path_->setPlainText(folder);
}

// Emptiness is judged on the trimmed text, the filesystem tests on the untrimmed one. In file mode
// only an existing folder is refused, so a name that does not exist yet passes, as a save target
// needs.
QString CertificateLocationDialog::CheckPath(const QString& text, const QString& trimmed) const {
    if (trimmed.isEmpty()) {
        return saveMode ? QStringLiteral("憑證儲存路徑未指定\n")
                        : QStringLiteral("憑證讀取路徑未指定\n");
    }
    std::error_code ignored;
    const std::filesystem::path path = FsPath(text);
    const bool isFolder = std::filesystem::is_directory(path, ignored);
    if (!folderMode) {
        return isFolder ? QStringLiteral("請選擇檔案\n") : QString();
    }
    if (isFolder) {
        return {};
    }
    // symlink_status does not follow links, so a dangling link counts as present and is refused as
    // not a folder rather than as missing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored))
               ? QStringLiteral("請選擇資料夾\n")
               : QStringLiteral("選擇的資料夾不存在\n");
}

// selectedPath changes only on acceptance, so a refused or cancelled dialog leaves the caller's
// value as it was.
void CertificateLocationDialog::Ok() {
    const QString text = path_->toPlainText();
    const QString trimmed = text.trimmed();
    if (const QString refusal = CheckPath(text, trimmed); !refusal.isEmpty()) {
        ShowMessage(refusal);
        return;
    }
    selectedPath = trimmed.toStdString();
    accept();
}

void CertificateLocationDialog::ShowMessage(const QString& text) {
    // A message box without an icon, titled with the application title and modal to this dialog.
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), text,
                    QMessageBox::Ok, this);
    box.exec();
}

}  // namespace velka
