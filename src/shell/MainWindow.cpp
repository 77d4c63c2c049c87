/*
 * Shows the client in a fixed-size dialog whose layout a BrowserHost fills, and serves the host's
 * services as their user interface: message boxes, yes/no questions, the location dialog,
 * quitting. exec queues OnInitDialog, so the web view starts only inside the running modal loop.
 * Every way the window can end records a WindowEnd through MarkEnd, where the first one recorded
 * wins. End reports that one, or, when none was recorded, an Unasked report built from whether the
 * dialog was hidden by code and whether its native window was destroyed.
 */
#include "shell/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPlatformSurfaceEvent>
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
    // The services are built with this window as their user interface before the host exists, and
    // the host takes them with the layout it fills.
    host_ = std::make_unique<BrowserHost>(*clientArea, *this, services(*this));
    connect(host_.get(), &BrowserHost::contextMenuRequested, this,
            [this](const QPoint& at) { BuildContextMenu()->exec(at); });
    // The session manager asks before the session ends; the close that follows is asked for.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this,
            [this] { MarkEnd(WindowEnd::SessionEnded); });
}

MainWindow::~MainWindow() = default;

int MainWindow::exec() {
    // Queued, so that a close during the start ends a modal run that is already running.
    QMetaObject::invokeMethod(this, &MainWindow::OnInitDialog, Qt::QueuedConnection);
    // The queued OnInitDialog runs once this loop handles its first events.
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
    // Callers exec the menu modally on a temporary, so it is deleted as soon as it closes.
    return menu;
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    BuildContextMenu()->exec(event->globalPos());
}

void MainWindow::ShowAboutBox() {
    std::string version;
    try {
        // Any failure to read the version leaves it empty.
        version = ReadProductVersion(CurrentExePath());
    } catch (const std::exception&) {
        // The about box then shows its default version.
    }
    AboutBoxDialog about(this, version);
    about.exec();
}

void MainWindow::ShowErrorAndQuit(const std::string& text) {
    // Recorded before the box runs, so a close or done during or after it cannot take the place of
    // ErrorShown; QuitApplication's HandedOver is then ignored too.
    MarkEnd(WindowEnd::ErrorShown);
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

bool MainWindow::AskYesNo(const std::string& question) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(kApplicationTitle),
                    QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

std::optional<std::string> MainWindow::RunLocationDialog(const LocationDialogSetup& setup) {
    CertificateLocationDialog dialog(this);
    dialog.saveMode = setup.saveMode;
    dialog.allowCancel = setup.allowCancel;
    dialog.folderMode = setup.folderMode;
    dialog.keepSystemMenu = setup.keepSystemMenu;
    dialog.selectedPath = setup.selectedPath;
    // A rejected dialog gives nothing, whatever path it holds.
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.selectedPath;
}

void MainWindow::CloseMainWindow() {
    // reject goes through done, whose own MarkEnd is ignored since a reason is already set.
    MarkEnd(host_->StartCheckFailed() ? WindowEnd::StartCheckFailed : WindowEnd::ClosedByPage);
    reject();
}

void MainWindow::QuitApplication() {
    MarkEnd(WindowEnd::HandedOver);
    // Ends every running event loop, the modal run and any nested dialog with it.
    QCoreApplication::exit(0);
}

void MainWindow::DebugOutput(const std::string& text) {
    std::cerr << text << std::endl;
}

void MainWindow::EndSession() {
    MarkEnd(WindowEnd::SessionEnded);
    reject();
}

void MainWindow::MarkEnd(WindowEnd end, std::string cause) {
    // First reason wins: a close button records ClosedByUser, and the done that follows keeps it.
    if (end_.end == WindowEnd::Running) {
        end_ = {end, std::move(cause)};
    }
}

WindowEndReport MainWindow::End() const {
    if (end_.end != WindowEnd::Running) {
        return end_;
    }
    // Example: a hide by code followed by a surface destruction gives "…hidden without a close
    // request; its native window was destroyed to be made anew)".
    std::string cause = hiddenUnasked_ ? "主視窗未經要求被隱藏 (hidden without a close request"
                                       : "主視窗的執行迴圈被結束 (the modal run's loop was exited";
    if (nativeWindowDestroyed_) {
        cause += "; its native window was destroyed to be made anew";
    }
    return {WindowEnd::Unasked, cause + ")"};
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close button, the window manager or the session: each asks the window to close.
    MarkEnd(WindowEnd::ClosedByUser);
    QDialog::closeEvent(event);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Escape closes a dialog; keys the page takes never get here.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Escape with a modifier records nothing here, so a later done records Unasked instead.
        MarkEnd(WindowEnd::ClosedByUser);
    }
    QDialog::keyPressEvent(event);
}

void MainWindow::done(int result) {
    // Every end of the modal run passes through done: recording Unasked here only takes effect
    // when no reason was set before, that is, when the run was ended without any of the requests
    // above.
    MarkEnd(WindowEnd::Unasked,
            "主視窗被結束 (QDialog::done(" + std::to_string(result) + ") without a close request)");
    QDialog::done(result);
}

void MainWindow::hideEvent(QHideEvent* event) {
    // A modal dialog's run ends when it is hidden, whoever hides it.
    if (end_.end == WindowEnd::Running && !event->spontaneous()) {
        hiddenUnasked_ = true;
    }
    QDialog::hideEvent(event);
}

bool MainWindow::event(QEvent* event) {
    // Only recorded while running; the native window may be made anew, and End reports this
    // alongside the cause.
    if (event->type() == QEvent::PlatformSurface && end_.end == WindowEnd::Running &&
        static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
        nativeWindowDestroyed_ = true;
    }
    return QDialog::event(event);
}

}  // namespace velka
