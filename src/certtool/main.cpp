#include <iostream>
#include <string>
#include <vector>

#include "certstore/UserCertificateStores.h"
#include "certtool/CertTool.h"
#include "support/CryptoProviders.h"
#include "support/ProductVersion.h"

int main(int argc, char** argv) {
    velka::PrepareCryptoProviders();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{"--version"}) {
        return velka::PrintProductVersion("velkapc-certs", std::cout, std::cerr);
    }
    velka::UserCertificateStores stores(velka::UserCertificateStores::DefaultFolder());
    velka::TerminalConsole console;
    return velka::RunCertTool(arguments, stores, console);
}
