/*
 * Drives CertificateLocationDialog from outside, as a user would. One parameterised suite opens it
 * through MainWindow::RunLocationDialog with the set-ups of four page methods and checks the
 * caption, label, initial path, close button and whether Escape cancels. A second suite presses OK
 * on assorted paths and checks for the refusal message box or acceptance. A last test walks the
 * no-cancel folder picker. Each case answers modal windows in a ModalAnswerer callback that finds
 * widgets by object name or button text and clicks through the event loop, so the next modal can
 * be answered in turn.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "ShellHarness.h"
#include "certstore/UserCertificateStores.h"
#include "dialogs/CertificateLocationDialog.h"
#include "settings/DeploymentSettings.h"
#include "shell/MainWindow.h"

namespace velka {
namespace {

using test::ModalAnswerer;
using test::TempHome;
using test::WaitFor;

// One page method's set-up and its expected caption and label; mayCancel tells whether Escape ends
// the dialog with no result.
struct SetUpCase {
    const char* name;
    LocationDialogSetup setup;
    const char* caption;
    const char* label;
    bool mayCancel;
};

// The set-ups of the four page methods that open the dialog.
const SetUpCase kSetUps[] = {
    {"ImportCertByMode",
     {true, false, true, false, ""},
     "憑證檔儲存資訊",
     "請指定憑證檔儲存之資料夾路徑:",
     false},
    {"ExportCertDlg",
     {true, true, true, true, ""},
     "憑證檔儲存資訊",
     "請指定憑證檔儲存之資料夾路徑:",
     true},
    {"SelectFilePath",
     {false, false, false, true, ""},
     "憑證檔讀取資訊",
     "請指定憑證讀取資料夾路徑及檔案名稱:",
     true},
    {"SelectFolderPath",
     {false, false, true, true, ""},
     "憑證檔儲存資訊",
     "請指定憑證讀取資料夾路徑:",
     true},
};

// Picks the instruction label by the prefix all labels share rather than by object name; an empty
// string when none matches, which then fails the label comparison.
QString Label(QWidget* dialog) {
    for (auto* label : dialog->findChildren<QLabel*>()) {
        if (label->text().startsWith(QStringLiteral("請指定"))) {
            return label->text();
        }
    }
    return {};
}

// Clicks from the event loop, so that a window the click opens is answered by the next poll.
void ClickLater(QPushButton* button) {
    QTimer::singleShot(0, button, &QPushButton::click);
}

QPlainTextEdit* PathBox(QWidget* dialog) {
    return dialog->findChild<QPlainTextEdit*>(QStringLiteral("path"));
}

// Finds a button by exact visible text; nullptr when no button has it.
QPushButton* Button(QWidget* dialog, const QString& text) {
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// Each case gets a fresh temporary home with a folder 證書 holding one file 王小明.pfx, and a
// MainWindow whose start services carry only the test's settings and stores.
class LocationDialogTest : public ::testing::TestWithParam<SetUpCase> {
  protected:
    LocationDialogTest()
        : stores(home / "certstore"),
          window([this](UserInterface&) {
              StartServices services;
              services.settings = &settings;
              services.stores = &stores;
              return services;
          }),
          folder(home / "證書"),
          file(home / "證書/王小明.pfx") {
        // The folder must exist before the file is written into it.
        std::filesystem::create_directory(folder);
        test::WriteFileBytes(file, "pfx");
    }

    // Declared first because members are built in declaration order, and stores, folder and file
    // all take paths under it.
    TempHome home;
    DeploymentSettings settings;
    UserCertificateStores stores;
    // Declared after settings and stores, whose addresses its start callback hands out.
    MainWindow window;
    std::string folder;
    std::string file;
};

TEST_P(LocationDialogTest, OpensWithItsTextsAndReturnsTheChosenPath) {
    const SetUpCase& c = GetParam();
    LocationDialogSetup setup = c.setup;
    // An uncreated path: the dialog is expected to show it verbatim, without checking that it
    // exists.
    setup.selectedPath = home / "起始";
    // The dialog expects a folder in folder mode and the file otherwise.
    const std::string choice = setup.folderMode ? folder : file;

    bool escapeClosed = false;
    QString caption, label, shownPath;
    bool hasCloseButton = true;
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* dialog = qobject_cast<CertificateLocationDialog*>(modal);
        if (dialog == nullptr) {
            return false;
        }
        caption = dialog->windowTitle();
        label = Label(dialog);
        shownPath = PathBox(dialog)->toPlainText();
        hasCloseButton = dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint);
        // The cancel button is expected hidden in every set-up, including those that Escape may
        // cancel.
        EXPECT_FALSE(Button(dialog, QStringLiteral("取消"))->isVisible());
        // The path is edited before Escape so that the check below can tell whether Escape
        // restored the original text.
        PathBox(dialog)->setPlainText(QStringLiteral("  ") + QString::fromStdString(choice));
        QTest::keyClick(dialog, Qt::Key_Escape);
        // A closed dialog means Escape cancelled it; the run then returns no value.
        if (!dialog->isVisible()) {
            escapeClosed = true;
            return true;
        }
        // Escape brought back the path the dialog opened with.
        EXPECT_EQ(PathBox(dialog)->toPlainText(), shownPath);
        // The plain path is set again before OK, and the result is later compared with choice
        // unchanged.
        PathBox(dialog)->setPlainText(QString::fromStdString(choice));
        ClickLater(Button(dialog, QStringLiteral("確定")));
        return true;
    });
    // Blocks in the dialog's modal run while the answerer drives it, returning after Escape or OK.
    const std::optional<std::string> result = window.RunLocationDialog(setup);

    EXPECT_EQ(caption, QString::fromUtf8(c.caption));
    EXPECT_EQ(label, QString::fromUtf8(c.label));
    EXPECT_EQ(shownPath, QString::fromStdString(setup.selectedPath));
    // The window's close button is expected exactly when keepSystemMenu is set.
    EXPECT_EQ(hasCloseButton, setup.keepSystemMenu);
    // A set-up that allows cancelling ends at Escape with no result; the others ignore Escape and
    // return the path confirmed with OK.
    EXPECT_EQ(escapeClosed, c.mayCancel);
    if (c.mayCancel) {
        EXPECT_FALSE(result.has_value());
    } else {
        EXPECT_EQ(result, choice);
    }
}

// Names each instance after its page method, so a failure reads as
// PageMethods/LocationDialogTest.OpensWithItsTextsAndReturnsTheChosenPath/ExportCertDlg.
INSTANTIATE_TEST_SUITE_P(PageMethods, LocationDialogTest, ::testing::ValuesIn(kSetUps),
                         [](const auto& info) { return std::string(info.param.name); });

// One press of OK in the given mode on one path; refusal is the text of the message box expected
// to refuse it.
struct OkCheckCase {
    const char* name;
    bool saveMode;
    bool folderMode;
    const char* path;     // relative to the home folder; "" is empty, "-" blanks only
    const char* refusal;  // "" when OK passes
};

// Only ExistingFolder, in read folder mode, and MissingFileToSave, in save file mode where a file
// not yet there is accepted, pass; every other case is refused.
const OkCheckCase kOkChecks[] = {
    {"EmptySavePath", true, true, "", "憑證儲存路徑未指定\n"},
    {"BlankReadPath", false, false, "-", "憑證讀取路徑未指定\n"},
    {"FolderForAFile", false, false, "folder", "請選擇檔案\n"},
    {"MissingFileToSave", true, false, "folder/new.pfx", ""},
    {"MissingFolder", false, true, "nothing", "選擇的資料夾不存在\n"},
    {"FileForAFolder", true, true, "folder/a.pfx", "請選擇資料夾\n"},
    {"ExistingFolder", false, true, "folder", ""},
};

class OkCheckTest : public ::testing::TestWithParam<OkCheckCase> {};

TEST_P(OkCheckTest, RefusesWithItsMessageAndStays) {
    const OkCheckCase& c = GetParam();
    TempHome home;
    std::filesystem::create_directory(home / "folder");
    test::WriteFileBytes(home / "folder/a.pfx", "pfx");
    // Maps the table's path: "-" becomes three blanks, "" stays empty, and anything else is joined
    // to the home folder, e.g. "folder/a.pfx" becomes <home>/folder/a.pfx.
    const std::string path = std::string(c.path) == "-"    ? "   "
                             : std::string(c.path).empty() ? ""
                                                           : home / c.path;

    CertificateLocationDialog dialog;
    dialog.saveMode = c.saveMode;
    dialog.allowCancel = true;
    dialog.folderMode = c.folderMode;
    dialog.selectedPath = path;
    QString refusal;
    bool clicked = false;
    ModalAnswerer answerer([&](QWidget* modal) {
        // The refusal box is recorded and accepted; returning false keeps the answerer going, so
        // the dialog is seen again afterwards.
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            refusal = box->text();
            box->accept();
            return false;
        }
        if (modal != &dialog) {
            return false;
        }
        // First sighting of the dialog: queue a single OK click.
        if (!clicked) {
            clicked = true;
            ClickLater(Button(&dialog, QStringLiteral("確定")));
            return false;
        }
        // Refused and still open: that is all this case needs.
        dialog.reject();
        return true;
    });
    // exec() returns Accepted only if OK passed; a refused case ends with the reject above.
    const int result = dialog.exec();

    EXPECT_EQ(refusal, QString::fromUtf8(c.refusal));
    // Accepted exactly when no refusal is expected.
    EXPECT_EQ(result == QDialog::Accepted, std::string(c.refusal).empty());
    if (result == QDialog::Accepted) {
        // An accepted OK leaves selectedPath as it was set.
        EXPECT_EQ(dialog.selectedPath, path);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, OkCheckTest, ::testing::ValuesIn(kOkChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// With no cancel and no system menu, the dialog opens with an empty path. The test opens the
// picker through Browse, checks its title and that Escape leaves it open, picks a folder and then
// confirms with OK.
TEST(FolderPickerTest, NoCancelSetUpPickerCanOnlyBeLeftWithAFolder) {
    TempHome home;
    const std::string chosen = home / "保存";
    std::filesystem::create_directory(chosen);
    CertificateLocationDialog dialog;
    dialog.saveMode = true;
    dialog.allowCancel = false;
    dialog.folderMode = true;
    dialog.keepSystemMenu = false;

    QString title;
    bool escapeIgnored = false;
    QString shown;
    ModalAnswerer answerer([&](QWidget* modal) {
        if (auto* picker = qobject_cast<QFileDialog*>(modal)) {
            title = picker->windowTitle();
            QTest::keyClick(picker, Qt::Key_Escape);
            // The picker stays visible after Escape because this set-up may not be cancelled.
            escapeIgnored = picker->isVisible();
            picker->setDirectory(QString::fromStdString(chosen));
            // Queued, so the picker accepts from the event loop after this callback has returned.
            QMetaObject::invokeMethod(picker, "accept", Qt::QueuedConnection);
            return false;
        }
        if (modal != &dialog) {
            return false;
        }
        // An empty box means the picker has not run yet, so Browse opens it; after that, the box
        // holds the chosen folder.
        if (PathBox(&dialog)->toPlainText().isEmpty()) {
            ClickLater(Button(&dialog, QStringLiteral("瀏覽")));
            return false;
        }
        shown = PathBox(&dialog)->toPlainText();
        ClickLater(Button(&dialog, QStringLiteral("確定")));
        return true;
    });
    ASSERT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(title, QStringLiteral("請選擇憑證檔儲存位置"));
    EXPECT_TRUE(escapeIgnored);
    // The chosen folder comes back with a trailing slash, e.g. <home>/保存/, both in the box and in
    // selectedPath.
    EXPECT_EQ(shown, QString::fromStdString(chosen) + QStringLiteral("/"));
    EXPECT_EQ(dialog.selectedPath, chosen + "/");
}

}  // namespace
}  // namespace velka
