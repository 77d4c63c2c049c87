#include <QMessageBox>
#include <exception>
#include <string>

#include "settings/DeploymentSettings.h"
#include "shell/Application.h"
#include "support/CryptoProviders.h"

int main() {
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
