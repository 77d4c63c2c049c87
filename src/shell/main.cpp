#include <sys/prctl.h>

#include <QMessageBox>
#include <exception>
#include <string>

#include "settings/DeploymentSettings.h"
#include "shell/Application.h"
#include "support/CryptoProviders.h"
#include "update/StartReport.h"

int main() {
    // Before anything starts a thread or a process: a previous version may wait for this start.
    velka::TakeStartReportChannel();
    // No core dump, and no other process of the user reading our memory: it holds the sealed
    // password together with its key.
    ::prctl(PR_SET_DUMPABLE, 0);
    velka::PrepareCryptoProviders();
    velka::Application application;
    std::string installFolder;
    try {
        installFolder = velka::ExecutableFolder();
    } catch (const std::exception& e) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("錯誤"), QString::fromUtf8(e.what()),
                        QMessageBox::Ok);
        box.exec();
        return 1;
    }
    application.InitInstance(installFolder);
    return 0;
}
