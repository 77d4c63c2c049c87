#include "shell/MainWindow.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <iostream>

#include "dialogs/AboutBoxDialog.h"
#include "dialogs/ApplicationInfo.h"
#include "dialogs/CertificateLocationDialog.h"
#include "shell/BrowserHost.h"
#include "shell/WebViewController.h"
#include "support/ExecutablePath.h"
#include "update/VersionNote.h"

namespace velka {

MainWindow::MainWindow(const std::function<StartServices(UserInterface&)>& services,
                       QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle(QString::fromUtf8(kMainWindowTitle));
    setWindowIcon(QIcon(QString::fromLatin1(kApplicationIcon)));
    resize(kMainWindowWidth, kMainWindowHeight);
    setMinimumSize(kMainWindowWidth, kMainWindowHeight);
    auto* clientArea = new QVBoxLayout(this);
    clientArea->setContentsMargins(0, 0, 0, 0);
    clientArea->setSpacing(0);
    host_ = std::make_unique<BrowserHost>(*clientArea, *this, services(*this));
    connect(host_.get(), &BrowserHost::contextMenuRequested, this,
            [this](const QPoint& at) { BuildContextMenu()->exec(at); });
}

MainWindow::~MainWindow() = default;

int MainWindow::exec() {
    // Queued, so that a close during the start ends a modal run that is already running.
    QMetaObject::invokeMethod(this, &MainWindow::OnInitDialog, Qt::QueuedConnection);
    return QDialog::exec();
}

void MainWindow::OnInitDialog() {
    host_->InitializeWebView();
}

std::unique_ptr<QMenu> MainWindow::BuildContextMenu() {
    auto menu = std::make_unique<QMenu>(this);
    // Editing only: nothing that reloads, leaves the page, saves it or inspects it.
    if (WebViewController* controller = host_->controller()) {
        for (auto action :
             {QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut, QWebEnginePage::Copy,
              QWebEnginePage::Paste, QWebEnginePage::SelectAll}) {
            menu->addAction(controller->page().action(action));
        }
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("關於: ") + QString::fromUtf8(kApplicationTitle), this,
                    &MainWindow::ShowAboutBox);
    return menu;
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    BuildContextMenu()->exec(event->globalPos());
}

void MainWindow::ShowAboutBox() {
    std::string version;
    try {
        version = ReadProductVersion(CurrentExePath());
    } catch (const std::exception&) {
        // The about box then shows its default version.
    }
    AboutBoxDialog about(this, version);
    about.exec();
}

void MainWindow::ShowErrorAndQuit(const std::string& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("錯誤"), QString::fromStdString(text),
                    QMessageBox::Ok, this);
    box.exec();
    QuitApplication();
}

void MainWindow::ShowMessageBox(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle),
                    QString::fromStdString(text), QMessageBox::Ok, this);
    box.exec();
}

std::optional<std::string> MainWindow::RunLocationDialog(const LocationDialogSetup& setup) {
    CertificateLocationDialog dialog(this);
    dialog.saveMode = setup.saveMode;
    dialog.allowCancel = setup.allowCancel;
    dialog.folderMode = setup.folderMode;
    dialog.keepSystemMenu = setup.keepSystemMenu;
    dialog.selectedPath = setup.selectedPath;
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.selectedPath;
}

void MainWindow::CloseMainWindow() {
    reject();
}

void MainWindow::QuitApplication() {
    // Ends every running event loop, the modal run and any nested dialog with it.
    QCoreApplication::exit(0);
}

void MainWindow::DebugOutput(const std::string& text) {
    std::cerr << text << std::endl;
}

}  // namespace velka
