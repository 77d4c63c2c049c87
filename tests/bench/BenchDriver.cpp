// Times whole runs of the client against a local HTTPS portal, each beside its floor: a bare Qt
// WebEngine window loading the same page from the same server.
//
//   bench_driver <velkapc> <bare_browser> [runs]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TestHttpsServer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each round-trip run sends this many GetVersion messages one after another, so the page's single
// timing covers all of them.
constexpr int kRoundTrips = 1000;

// On load the page reports to /loaded; in round-trip mode it first times kRoundTrips requests,
// each sent when the previous reply has arrived, and reports the milliseconds to /result.
std::string Page(bool client, bool roundTrip) {
    // The client's page talks through window.chrome.webview; the bare page uses the channel object
    // echo, bound to window.bench once the channel is ready.
    const std::string send =
        client ? "window.chrome.webview.postMessage('{\"method\":\"GetVersion\"}')"
               : "window.bench.postMessage('{\"method\":\"GetVersion\"}')";
    const std::string listen =
        client ? "window.chrome.webview.addEventListener('message', next);"
               : "new QWebChannel(qt.webChannelTransport, function (c) {"
                 "  window.bench = c.objects.echo; window.bench.message.connect(next); go(); });";
    // left starts at 1000 and go sends the first message; each reply decrements left and sends
    // again, so the 1000th reply brings left to 0 and the elapsed time goes to /result after
    // exactly 1000 messages.
    std::string script = "var left = " + std::to_string(kRoundTrips) +
                         ", start = 0;"
                         "function next() { if (--left === 0) {"
                         "  fetch('/result?ms=' + (performance.now() - start)); return; }"
                         "  " +
                         send +
                         "; }"
                         "function go() { start = performance.now(); " +
                         send + "; }" + listen;
    // In launch mode the round-trip script is replaced whole; the page only reports that it has
    // loaded.
    if (!roundTrip) {
        script = "window.addEventListener('load', function () { fetch('/loaded'); });";
    } else if (client) {
        script += "window.addEventListener('load', go);";
    }
    return "<!doctype html><html><head><meta charset='utf-8'><title>bench</title></head><body>"
           "<p>portal</p><script>" +
           script + "</script></body></html>";
}

class Bench {
  public:
    Bench(std::string client, std::string bare)
        : client_(std::move(client)), bare_(std::move(bare)) {
        // mkdtemp replaces the X's in pattern in place and returns it, so folder_ holds a freshly
        // made, unique directory.
        char pattern[] = "/tmp/velka-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        fs::create_directories(folder_ + "/install");
        fs::create_directories(folder_ + "/home");
        // The client runs from this copy, with its conf and the portal CA written into the same
        // install folder.
        installed_ = folder_ + "/install/velkapc";
        fs::copy_file(client_, installed_);

        auto& http = server_.http();
        http.Get("/VelkaV2/Velka",
                 [this](const httplib::Request& request, httplib::Response& reply) {
                     // A request with VelkaPCCheckConnection=true gets plain OK; any other request
                     // gets the page for the current run's mode.
                     if (request.get_param_value("VelkaPCCheckConnection") == "true") {
                         reply.set_content("OK", "text/plain");
                     } else {
                         reply.set_content(Page(true, roundTrip_), "text/html");
                     }
                 });
        http.Get("/VelkaV2/velkapfx/version",
                 [](const httplib::Request&, httplib::Response& reply) {
                     reply.set_content("0.0.1", "text/plain");
                 });
        http.Get("/bare", [this](const httplib::Request&, httplib::Response& reply) {
            reply.set_content(Page(false, roundTrip_), "text/html");
        });
        // Launch runs report 0 here; Run measures them with its own clock.
        http.Get("/loaded", [this](const httplib::Request&, httplib::Response&) { Report(0); });
        http.Get("/result", [this](const httplib::Request& request, httplib::Response&) {
            Report(std::stod(request.get_param_value("ms")));
        });
        server_.Start();

        // Both trust anchors in the conf name this one file, the test server's CA.
        std::ofstream(folder_ + "/install/portal-ca.pem") << server_.caPem();
        const nlohmann::json conf = {
            {"portalOrigin", server_.origin()},
            {"businessNo", "12345678"},
            {"hashKey1", "0123456789ABCDEF0123456789ABCDEF0"},
            {"hashKey2", "FEDCBA9876543210FEDCBA9876543210F"},
            {"updateTrustAnchor", "portal-ca.pem"},
            {"portalTrustAnchor", "portal-ca.pem"},
        };
        std::ofstream(folder_ + "/install/velkapc.conf") << conf.dump();
    }

    ~Bench() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Milliseconds from the start of the process to the page's report (launch), or the
    // round trips as the page timed them.
    double Run(bool client, bool roundTrip) {
        // Set before the spawn, so the page served to this run's process matches its mode.
        roundTrip_ = roundTrip;
        {
            std::lock_guard lock(mutex_);
            // Cleared under the lock so the wait below ends only on this run's report.
            reported_.reset();
        }
        const std::string program = client ? installed_ : bare_;
        const std::string url = server_.origin() + "/bare";
        const auto start = Clock::now();
        const pid_t pid = Spawn(program, client ? std::string() : url);
        std::unique_lock lock(mutex_);
        // Waits at most 120 seconds; the predicate also catches a report that arrived before the
        // wait began.
        const bool done = changed_.wait_for(lock, std::chrono::seconds(120),
                                            [this] { return reported_.has_value(); });
        const double launch =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The negative pid signals the child's whole process group, so helpers the browser started
        // go too; waitpid then reaps the direct child.
        lock.unlock();
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // A run without a report ends the whole program with status 1, after its processes are
        // killed.
        if (!done) {
            std::fprintf(stderr, "no report from %s\n", program.c_str());
            std::exit(1);
        }
        // Round-trip runs return the page's own timing; launch runs return the wall time from just
        // before the spawn to the report.
        return roundTrip ? *reported_ : launch;
    }

  private:
    void Report(double value) {
        std::lock_guard lock(mutex_);
        reported_ = value;
        changed_.notify_all();
    }

    pid_t Spawn(const std::string& program, const std::string& argument) {
        // The child gets only this environment: HOME inside the temporary folder, so profiles are
        // made and reused there, the offscreen platform and a fixed PATH.
        std::vector<std::string> env = {"HOME=" + folder_ + "/home", "QT_QPA_PLATFORM=offscreen",
                                        "PATH=/usr/bin:/bin"};
        if (::geteuid() == 0) {
            env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // posix_spawn takes non-const char pointers, so program and argument are copied into local
        // strings that outlive the call.
        std::string name = program;
        std::string arg = argument;
        std::vector<char*> argv = {name.data()};
        if (!arg.empty()) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With POSIX_SPAWN_SETPGROUP and group 0 the child leads a new group whose id is its pid,
        // the group Run kills.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout and stderr go to /dev/null, keeping its output out of the table.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) !=
            0) {
            std::fprintf(stderr, "cannot start %s\n", program.c_str());
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return pid;
    }

    std::string client_, bare_, folder_, installed_;
    velka::test::TestHttpsServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<double> reported_;
    bool roundTrip_ = false;
};

// Takes index size/2 of the sorted copy: for 5 values index 2, the middle; for 4 values also index
// 2, the upper of the two middle ones.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <velkapc> <bare_browser> [runs]\n", argv[0]);
        return 2;
    }
    // Runs default to 5; a value below 1, or text atoi reads as 0, becomes 1.
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    Bench bench(argv[1], argv[2]);
    std::printf("%-34s %12s %12s %8s\n", "measure (median of runs)", "velkapc", "bare floor",
                "ratio");
    for (bool roundTrip : {false, true}) {
        // One unmeasured run each: the first start creates the profile and warms the caches.
        bench.Run(true, roundTrip);
        bench.Run(false, roundTrip);
        std::vector<double> client, bare;
        for (int i = 0; i < runs; ++i) {
            client.push_back(bench.Run(true, roundTrip));
            bare.push_back(bench.Run(false, roundTrip));
        }
        // The ratio divides client by bare median: 300 ms over 200 ms prints 1.50x.
        const double c = Median(client), b = Median(bare);
        std::printf("%-34s %9.1f ms %9.1f ms %7.2fx\n",
                    roundTrip ? "1000 GetVersion round trips" : "launch to portal page loaded", c,
                    b, c / b);
    }
    return 0;
}
