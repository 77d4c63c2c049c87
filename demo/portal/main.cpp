#include <httplib.h>

#include <csignal>
#include <iostream>

#include "DemoFolder.h"
#include "DemoInstallation.h"
#include "PortalOptions.h"
#include "PortalRoutes.h"

namespace {

httplib::Server* runningServer = nullptr;

extern "C" void StopServer(int) {
    if (runningServer != nullptr) {
        runningServer->stop();
    }
}

}  // namespace

// The demo portal: a local stand-in for the firm's certificate portal, so that the client can be
// seen working on any machine.
int main(int argc, char** argv) {
    using namespace velka::demo;
    const auto options = ParsePortalOptions(argc, argv);
    if (!options) {
        return 2;
    }
    try {
        const DemoMaterials materials = OpenDemoFolder(options->demoFolder);
        if (options->prepareOnly) {
            return 0;
        }
        httplib::SSLServer server(materials.server.cert.get(), materials.server.key.get());
        if (!server.is_valid()) {
            throw std::runtime_error("the TLS server cannot be set up");
        }
        const int port =
            options->port == 0
                ? server.bind_to_any_port("127.0.0.1")
                : (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1);
        if (port <= 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        const std::string origin = "https://127.0.0.1:" + std::to_string(port);
        PortalRoutes routes(*options, materials, origin, std::cout);
        routes.Register(server);
        WriteDemoInstallation(options->installFolder, origin, materials);
        std::cout << "Demo portal listening on " << origin << (options->tour ? " (tour)" : "")
                  << std::endl;

        runningServer = &server;
        std::signal(SIGINT, StopServer);
        std::signal(SIGTERM, StopServer);
        server.listen_after_bind();
        runningServer = nullptr;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velkapc-demo-portal: " << e.what() << std::endl;
        return 1;
    }
}
