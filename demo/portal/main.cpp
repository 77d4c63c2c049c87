#include <httplib.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

#include "DemoFolder.h"
#include "DemoInstallation.h"
#include "PortalOptions.h"
#include "PortalRoutes.h"
#include "support/CryptoProviders.h"

namespace {

// SIGINT and SIGTERM stop the server from a thread of its own rather than from a signal handler,
// where stopping it would not be safe.
class StopOnSignal {
  public:
    explicit StopOnSignal(httplib::Server& server) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        waiter_ = std::thread([this, &server] {
            int received = 0;
            sigwait(&signals_, &received);
            requested_ = true;
            server.stop();
        });
    }
    ~StopOnSignal() {
        pthread_kill(waiter_.native_handle(), SIGTERM);
        waiter_.join();
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    // A signal that came before the server listened: there is nothing to stop yet.
    bool requested() const { return requested_; }

  private:
    sigset_t signals_;
    std::atomic<bool> requested_ = false;
    std::thread waiter_;
};

}  // namespace

// The demo portal: a local stand-in for the firm's certificate portal, so that the client can be
// seen working on any machine.
int main(int argc, char** argv) {
    using namespace velka::demo;
    velka::PrepareCryptoProviders();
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
        const StopOnSignal stopOnSignal(server);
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

        if (!stopOnSignal.requested()) {
            server.listen_after_bind();
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velkapc-demo-portal: " << e.what() << std::endl;
        return 1;
    }
}
