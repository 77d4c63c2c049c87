#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace velka {

// The small modal window in which the user names where a certificate file is saved, or which
// file or folder is read. It validates the choice on OK and hands the path back; it writes
// nothing. Set the members, then exec(); after Accepted selectedPath holds the choice.
class CertificateLocationDialog : public QDialog {
    Q_OBJECT

  public:
    explicit CertificateLocationDialog(QWidget* parent = nullptr);

    bool saveMode = true;        // choose where to save (true) or what to read
    bool allowCancel = false;    // in save mode, whether Escape and the close box end it
    bool folderMode = false;     // a folder (true) or a file
    bool keepSystemMenu = true;  // false removes the close box
    std::string selectedPath;    // UTF-8; in: shown at opening, out: the choice after OK

    int exec() override;

    // Escape and the close box come here too.
    void reject() override;

  private:
    bool MayCancel() const { return !saveMode || allowCancel; }
    void Open();
    void Browse();
    void BrowseFile();
    void BrowseFolder();
    void Ok();
    // The refusal text for the path, or nothing when it is acceptable.
    QString CheckPath(const QString& text, const QString& trimmed) const;
    void ShowMessage(const QString& text);

    QLabel* label_;
    QPlainTextEdit* path_;
    QPushButton* browse_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

}  // namespace velka
