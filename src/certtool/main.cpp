#include <string>
#include <vector>

#include "certstore/UserCertificateStores.h"
#include "certtool/CertTool.h"
#include "support/CryptoProviders.h"

int main(int argc, char** argv) {
    velka::PrepareCryptoProviders();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    velka::UserCertificateStores stores(velka::UserCertificateStores::DefaultFolder());
    velka::TerminalConsole console;
    return velka::RunCertTool(arguments, stores, console);
}
