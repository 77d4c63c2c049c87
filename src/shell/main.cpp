#include <sys/prctl.h>

#include <QMessageBox>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "settings/DeploymentSettings.h"
#include "shell/Application.h"
#include "support/CryptoProviders.h"
#include "support/ProductVersion.h"
#include "update/StartReport.h"

int main(int argc, char** argv) {
    // Before anything starts a thread or a process: a previous version may wait for this start.
    velka::TakeStartReportChannel();
    // No core dump, and no other process of the user reading our memory: it holds the sealed
    // password together with its key.
    ::prctl(PR_SET_DUMPABLE, 0);
    // Answered before anything of Qt starts, so that it works without a display.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{"--version"}) {
        return velka::PrintProductVersion("velkapc", std::cout, std::cerr);
    }
    if (!arguments.empty()) {
        std::cerr << "velkapc: unknown argument \"" << arguments.front()
                  << "\" (the client takes no arguments besides --version)\n";
        return 2;
    }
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
    return application.ExitStatus();
}
