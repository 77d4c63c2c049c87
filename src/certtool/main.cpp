#include <iostream>
#include <string>
#include <vector>

#include "certstore/SharedNssDatabase.h"
#include "certstore/UserCertificateStores.h"
#include "certtool/CertTool.h"
#include "settings/DeploymentSettings.h"
#include "support/CryptoProviders.h"
#include "support/ProductVersion.h"

namespace {

// The client's deployment decides whether the stores publish to the user's NSS database; a tool
// that finds no settings where the client looks for them publishes, as the client does by
// default.
bool PublishToSharedNssDb() {
    try {
        return velka::LoadDeploymentSettings(
                   velka::FindDeploymentSettingsFolder(velka::ExecutableFolder()))
            .publishToSharedNssDb;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    velka::PrepareCryptoProviders();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{"--version"}) {
        return velka::PrintProductVersion("velkapc-certs", std::cout, std::cerr);
    }
    velka::UserCertificateStores stores(
        velka::UserCertificateStores::DefaultFolder(),
        {.beforeCommit = {},
         .keyring = nullptr,
         .publisher = velka::SharedNssPublisher(PublishToSharedNssDb())});
    velka::TerminalConsole console;
    return velka::RunCertTool(arguments, stores, console);
}
