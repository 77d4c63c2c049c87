#include <string>
#include <vector>

#include "certstore/SharedNssDatabase.h"
#include "certstore/UserCertificateStores.h"
#include "certtool/CertTool.h"
#include "settings/DeploymentSettings.h"

namespace {

// The client's deployment decides whether the stores publish to the user's NSS database; a tool
// without the client's settings beside it publishes, as the client does by default.
bool PublishToSharedNssDb() {
    try {
        return velka::LoadDeploymentSettings(velka::ExecutableFolder()).publishToSharedNssDb;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    velka::UserCertificateStores stores(
        velka::UserCertificateStores::DefaultFolder(),
        {.beforeCommit = {},
         .keyring = nullptr,
         .publisher = velka::SharedNssPublisher(PublishToSharedNssDb())});
    velka::TerminalConsole console;
    return velka::RunCertTool(arguments, stores, console);
}
