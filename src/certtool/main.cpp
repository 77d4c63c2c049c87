#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "certstore/UserCertificateStores.h"
#include "certtool/CertTool.h"
#include "settings/DeploymentSettings.h"
#include "support/CryptoProviders.h"
#include "support/Logger.h"
#include "support/ProductVersion.h"
#include "support/TextEncoding.h"
#include "support/UserProfile.h"

namespace {

// The client's deployment decides whether the store's token is registered in the user's NSS
// databases; a tool that finds no settings where the client looks for them registers, as the
// client does by default.
bool RegistrationAllowed() {
    try {
        return velka::LoadDeploymentSettings(
                   velka::FindDeploymentSettingsFolder(velka::ExecutableFolder()))
            .publishToSharedNssDb;
    } catch (const std::exception&) {
        return true;
    }
}

// The token's module: beside the executable (a build tree, a per-user install), else where the
// package puts it.
std::string TokenModulePath() {
    try {
        const std::string beside = velka::ExecutableFolder() + "/libvelkapc-pkcs11.so";
        if (::access(beside.c_str(), F_OK) == 0) {
            return beside;
        }
    } catch (const std::exception&) {
        // The package's place below.
    }
    return VELKA_PKCS11_MODULE_PATH;
}

}  // namespace

int main(int argc, char** argv) {
    velka::PrepareCryptoProviders();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{"--version"}) {
        return velka::PrintProductVersion("velkapc-certs", std::cout, std::cerr);
    }
    // What the registration does goes to the client's log, where the client's start looks.
    const std::string logFolder = velka::UserDataFolder();
    if (!logFolder.empty() && !arguments.empty() &&
        (arguments[0] == "register" || arguments[0] == "unregister")) {
        velka::Logger::Init(logFolder + "/velkapc.log");
    }
    velka::UserCertificateStores stores(velka::StoreFolder::DefaultPath());
    velka::TerminalConsole console;
    return velka::RunCertTool(
        arguments, stores, console,
        {.path = TokenModulePath(), .registrationAllowed = RegistrationAllowed()});
}
