// Times whole runs of the client against a local HTTPS portal, each beside its floor: a bare Qt
// WebEngine window loading the same page from the same server. Beside the times it reports the
// resident memory of the client's own process and of all its processes (the browser engine's
// helpers included), and the client's own start steps as the client times them
// (VELKA_START_TIMING=1, read from its standard error).
//
// The round trips have two floors: the bare window's plain echo, and the same echo behind the
// client's page API script, which is what the portal's page calls, so that the client's own
// share stands apart from the API's. The windows run side by side and take turns: each round,
// each of them times a burst of round trips while the others wait, so that the bursts of a round
// share the machine's state of the moment.
//
// Given a second client (another build, say, before a change), it is timed the same way and
// beside the first: launches in turn with the others, and round trips side by side with them,
// from its own installation folder and home, against a portal of its own on another port.
//
//   bench_driver <velkapc> <bare_browser> [runs] [other velkapc]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestHttpsServer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 10;
constexpr int kRoundTripsPerBurst = 100;
constexpr int kSettleMs = 1000;

long long MonotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// A "Name:   1234 kB" value of a /proc status-like file, in kB; 0 when absent.
long long ProcKilobytes(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::atoll(line.c_str() + name.size() + 1);
        }
    }
    return 0;
}

// Memory of a process group, in kB: the leader's own peak resident set (VmHWM), the sum of
// every member's peak resident set (each process's own peak, shared pages counted in each), and
// the members' proportional set sizes now (shared pages divided among their users).
struct Memory {
    double ownPeak = 0;
    double allPeaks = 0;
    double allPss = 0;
    int processes = 0;
};

Memory GroupMemory(pid_t group) {
    Memory memory;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return memory;
    }
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || ::getpgid(pid) != group) {
            continue;
        }
        const std::string base = "/proc/" + std::to_string(pid);
        const long long peak = ProcKilobytes(base + "/status", "VmHWM");
        if (peak == 0) {
            continue;  // a zombie or a process that has just ended
        }
        ++memory.processes;
        memory.allPeaks += peak;
        memory.allPss += ProcKilobytes(base + "/smaps_rollup", "Pss");
        if (pid == group) {
            memory.ownPeak = peak;
        }
    }
    ::closedir(proc);
    return memory;
}

// What a run starts: the client, the bare window with its plain echo, the bare window whose echo
// sits behind the client's page API script, or the other client.
enum class Runner { Client, Echo, PageApiEcho, OtherClient };
constexpr int kMostRunners = 4;

const char* Name(Runner runner) {
    switch (runner) {
        case Runner::Client:
            return "client";
        case Runner::Echo:
            return "echo";
        case Runner::PageApiEcho:
            return "page-api-echo";
        case Runner::OtherClient:
            return "other-client";
    }
    return "";
}

bool IsClient(Runner runner) {
    return runner == Runner::Client || runner == Runner::OtherClient;
}

// One run's figures.
struct Sample {
    double value = 0;  // milliseconds
    Memory memory;
    // Client start steps: name -> (begin, end) in milliseconds after the process was started.
    std::map<std::string, std::pair<double, double>> steps;
    std::vector<std::string> stepOrder;
};

void ReadSteps(const std::string& file, long long spawnedAt, Sample& sample) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const std::string tag = "velkapc-timing ";
        if (line.rfind(tag, 0) != 0) {
            continue;
        }
        // The step's name may hold blanks: the two numbers are the last two words.
        const size_t second = line.rfind(' ');
        const size_t first = line.rfind(' ', second - 1);
        if (second == std::string::npos || first == std::string::npos || first < tag.size()) {
            continue;
        }
        const std::string name = line.substr(tag.size(), first - tag.size());
        const double begin = (std::atoll(line.c_str() + first + 1) - spawnedAt) / 1e6;
        const double end = (std::atoll(line.c_str() + second + 1) - spawnedAt) / 1e6;
        if (sample.steps.count(name) == 0) {
            sample.stepOrder.push_back(name);
            sample.steps[name] = {begin, end};
        }
    }
}

// In launch mode the page reports its load to /loaded. In round-trip mode it asks /turn for its
// turn kSettleMs after it can send (the client: its load event; the floors: their channel), so
// that no window's own start-up work, which goes on for a while after the load, is counted; on
// each turn it times kRoundTripsPerBurst requests, each sent when the previous reply has arrived,
// and hands the milliseconds back with its next /turn, until the answer is "stop".
std::string Page(Runner runner, bool roundTrip) {
    if (!roundTrip) {
        return "<!doctype html><html><head><meta charset='utf-8'><title>bench</title></head>"
               "<body><p>portal</p><script>"
               "window.addEventListener('load', function () { fetch('/loaded'); });"
               "</script></body></html>";
    }
    const bool pageApi = runner != Runner::Echo;  // the clients' page and the page API echo
    const std::string send =
        pageApi ? "window.chrome.webview.postMessage('{\"method\":\"GetVersion\"}')"
                : "window.bench.postMessage('{\"method\":\"GetVersion\"}')";
    const std::string listen =
        pageApi ? "window.chrome.webview.addEventListener('message', next);"
                  "window.addEventListener('load', go);"
                : "new QWebChannel(qt.webChannelTransport, function (c) {"
                  "  window.bench = c.objects.echo; window.bench.message.connect(next); go(); });";
    const std::string script =
        "var left = 0, start = 0;"
        "function turn(query) {"
        "  fetch('/turn?who=" +
        std::string(Name(runner)) +
        "' + query).then(function (r) { return r.text(); }).then(function (t) {"
        "    if (t === 'go') { left = " +
        std::to_string(kRoundTripsPerBurst) + "; start = performance.now(); " + send +
        "; } }); }"
        "function next() { if (--left === 0) {"
        "  turn('&ms=' + (performance.now() - start)); return; } " +
        send +
        "; }"
        "function go() { setTimeout(function () { turn(''); }, " +
        std::to_string(kSettleMs) + "); }" + listen;
    return "<!doctype html><html><head><meta charset='utf-8'><title>bench</title></head><body>"
           "<p>portal</p><script>" +
           script + "</script></body></html>";
}

class Bench {
  public:
    Bench(const std::string& client, std::string bare, const std::string& otherClient)
        : bare_(std::move(bare)) {
        char pattern[] = "/tmp/velka-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        runners_ = {Runner::Client, Runner::Echo, Runner::PageApiEcho};
        Serve(server_, Runner::Client);
        Install(Runner::Client, client, server_);
        if (!otherClient.empty()) {
            runners_.push_back(Runner::OtherClient);
            otherServer_ = std::make_unique<velka::test::TestHttpsServer>();
            Serve(*otherServer_, Runner::OtherClient);
            Install(Runner::OtherClient, otherClient, *otherServer_);
        }
    }

    ~Bench() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    const std::vector<Runner>& runners() const { return runners_; }

    // Milliseconds from the start of the process to the page's load event, with the memory then
    // and the client's own start steps.
    Sample Launch(Runner runner) {
        roundTrip_ = false;
        {
            std::lock_guard lock(mutex_);
            loaded_ = false;
        }
        const auto start = Clock::now();
        const long long spawnedAt = MonotonicNanoseconds();
        const pid_t pid = Spawn(runner);
        std::unique_lock lock(mutex_);
        const bool done =
            changed_.wait_for(lock, std::chrono::seconds(120), [this] { return loaded_; });
        const double launch =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        lock.unlock();
        Sample sample;
        sample.memory = GroupMemory(pid);
        Stop(pid);
        if (!done) {
            std::fprintf(stderr, "no load reported by the %s\n", Name(runner));
            std::exit(1);
        }
        sample.value = launch;
        if (IsClient(runner)) {
            ReadSteps(ErrorFile(runner), spawnedAt, sample);
        }
        return sample;
    }

    // One run of the round trips: the windows side by side, kRounds rounds of one burst each, in
    // an order that rotates from round to round. Per window, in the order of runners(): its
    // bursts' milliseconds in round order, and its memory after the last round.
    struct RoundTrips {
        std::vector<double> bursts[kMostRunners];
        Memory memory[kMostRunners];
    };

    RoundTrips RunRoundTrips() {
        roundTrip_ = true;
        const size_t count = runners_.size();
        {
            std::lock_guard lock(mutex_);
            turns_.clear();
            for (size_t round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < count; ++i) {
                    turns_.push_back(runners_[(round + i) % count]);
                }
            }
            turn_ = 0;
            checkedIn_ = 0;
            bursts_ = RoundTrips{};
        }
        pid_t pids[kMostRunners] = {};
        for (size_t i = 0; i < count; ++i) {
            pids[i] = Spawn(runners_[i]);
        }
        std::unique_lock lock(mutex_);
        const bool done = changed_.wait_for(lock, std::chrono::seconds(300),
                                            [this] { return turn_ == turns_.size(); });
        RoundTrips result = bursts_;
        lock.unlock();
        for (size_t i = 0; i < count; ++i) {
            result.memory[i] = GroupMemory(pids[i]);
            Stop(pids[i]);
        }
        if (!done) {
            std::fprintf(stderr, "the round trips did not finish\n");
            std::exit(1);
        }
        return result;
    }

  private:
    // The portal of one client, with the bare windows' pages and the reports of every page.
    void Serve(velka::test::TestHttpsServer& server, Runner client) {
        auto& http = server.http();
        http.Get("/VelkaV2/Velka",
                 [this, client](const httplib::Request& request, httplib::Response& reply) {
                     if (request.get_param_value("VelkaPCCheckConnection") == "true") {
                         reply.set_content("OK", "text/plain");
                     } else {
                         reply.set_content(Page(client, roundTrip_), "text/html");
                     }
                 });
        http.Get("/VelkaV2/velkapfx/version",
                 [](const httplib::Request&, httplib::Response& reply) {
                     reply.set_content("0.0.1", "text/plain");
                 });
        http.Get("/bare", [this](const httplib::Request&, httplib::Response& reply) {
            reply.set_content(Page(Runner::Echo, roundTrip_), "text/html");
        });
        http.Get("/bare-page-api", [this](const httplib::Request&, httplib::Response& reply) {
            reply.set_content(Page(Runner::PageApiEcho, roundTrip_), "text/html");
        });
        http.Get("/loaded", [this](const httplib::Request&, httplib::Response&) { Report(); });
        http.Get("/turn", [this](const httplib::Request& request, httplib::Response& reply) {
            reply.set_content(Turn(request) ? "go" : "stop", "text/plain");
        });
        // Pages wait for their turns while their windows' other connections stay open.
        http.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server.Start();
    }

    // A client's installation folder, with the settings that point it to its portal, and its
    // home.
    void Install(Runner runner, const std::string& program,
                 const velka::test::TestHttpsServer& server) {
        const std::string install = Folder(runner, "install");
        fs::create_directories(install);
        fs::create_directories(Folder(runner, "home"));
        fs::copy_file(program, install + "/velkapc");
        std::ofstream(install + "/portal-ca.pem") << server.caPem();
        const nlohmann::json conf = {
            {"portalOrigin", server.origin()},
            {"businessNo", "12345678"},
            {"hashKey1", "0123456789ABCDEF0123456789ABCDEF0"},
            {"hashKey2", "FEDCBA9876543210FEDCBA9876543210F"},
            {"updateTrustAnchor", "portal-ca.pem"},
            {"portalTrustAnchor", "portal-ca.pem"},
        };
        std::ofstream(install + "/velkapc.conf") << conf.dump();
    }

    // "install" or "home" of a client; the bare windows use the client's home.
    std::string Folder(Runner runner, const char* what) const {
        return folder_ + "/" + what + (runner == Runner::OtherClient ? "-other" : "");
    }

    void Report() {
        std::lock_guard lock(mutex_);
        loaded_ = true;
        changed_.notify_all();
    }

    // A page asks for its turn, handing back the milliseconds of the burst it has just timed;
    // true when it is its turn, false when the round trips are over.
    bool Turn(const httplib::Request& request) {
        const std::string who = request.get_param_value("who");
        std::unique_lock lock(mutex_);
        const auto found = std::find_if(runners_.begin(), runners_.end(),
                                        [&who](Runner r) { return who == Name(r); });
        if (found == runners_.end()) {
            return false;
        }
        const Runner runner = *found;
        if (request.has_param("ms")) {
            bursts_.bursts[found - runners_.begin()].push_back(
                std::stod(request.get_param_value("ms")));
            ++turn_;
        } else {
            ++checkedIn_;
        }
        changed_.notify_all();
        const auto mine = [this, runner] {
            return turn_ < turns_.size() && checkedIn_ == runners_.size() &&
                   turns_[turn_] == runner;
        };
        changed_.wait_for(lock, std::chrono::seconds(120),
                          [this, &mine] { return turn_ >= turns_.size() || mine(); });
        return mine();
    }

    void Stop(pid_t group) {
        ::kill(-group, SIGKILL);
        ::waitpid(group, nullptr, 0);
    }

    // Where a window's standard error goes: the client's start steps, the engine's complaints.
    std::string ErrorFile(Runner runner) const {
        return folder_ + "/stderr-" + Name(runner) + ".txt";
    }

    pid_t Spawn(Runner runner) {
        const std::string errorFile = ErrorFile(runner);
        const std::string program =
            IsClient(runner) ? Folder(runner, "install") + "/velkapc" : bare_;
        std::vector<std::string> arguments;
        if (runner == Runner::Echo) {
            arguments = {server_.origin() + "/bare"};
        } else if (runner == Runner::PageApiEcho) {
            arguments = {server_.origin() + "/bare-page-api", "page-api"};
        }
        std::vector<std::string> env = {"HOME=" + Folder(runner, "home"),
                                        "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin",
                                        "VELKA_START_TIMING=1"};
        if (::geteuid() == 0) {
            env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string name = program;
        std::vector<char*> argv = {name.data()};
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

    std::string bare_, folder_;
    std::vector<Runner> runners_;
    velka::test::TestHttpsServer server_;
    std::unique_ptr<velka::test::TestHttpsServer> otherServer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loaded_ = false;
    std::vector<Runner> turns_;
    size_t turn_ = 0;
    size_t checkedIn_ = 0;
    RoundTrips bursts_;
    std::atomic<bool> roundTrip_ = false;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One measure of every run of a series.
template <typename F>
std::vector<double> Figures(const std::vector<Sample>& samples, F figure) {
    std::vector<double> values;
    for (const Sample& sample : samples) {
        values.push_back(figure(sample));
    }
    return values;
}

// "median (min–max)"
std::string Spread(const std::vector<double>& values, const char* unit, double scale = 1) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.1f %s (%.1f-%.1f)", Median(values) / scale, unit,
                  *low / scale, *high / scale);
    return text;
}

template <typename F>
void PrintRow(const std::string& measure, const std::vector<Sample>& client,
              const std::vector<Sample>& floor, F figure, const char* unit, double scale = 1) {
    const std::vector<double> ours = Figures(client, figure);
    const std::vector<double> theirs = Figures(floor, figure);
    std::printf("%-42s %28s %28s %7.2fx\n", measure.c_str(), Spread(ours, unit, scale).c_str(),
                Spread(theirs, unit, scale).c_str(), Median(ours) / Median(theirs));
}

// The ratio of each client run to the floor run made right after it (or of each client burst to
// the floor's burst in the same round), which shared the machine's state of the moment with it:
// steadier than the ratio of medians when other work comes and goes. Median and middle half.
void PrintPairedRatio(const char* label, const std::vector<double>& client,
                      const std::vector<double>& floor) {
    std::vector<double> ratios;
    for (size_t i = 0; i < client.size() && i < floor.size(); ++i) {
        ratios.push_back(client[i] / floor[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-50s %14.2fx (middle half %.2f-%.2f)\n", label, Median(ratios),
                ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4]);
}

// The client's own start steps: when each began and how long it took (medians over the runs).
void PrintSteps(const std::vector<Sample>& samples) {
    std::printf("\n%-42s %12s %12s %12s\n", "client start step (median of runs)", "begins at",
                "ends at", "takes");
    for (const std::string& name : samples.front().stepOrder) {
        std::vector<double> begins, ends, takes;
        for (const Sample& sample : samples) {
            const auto found = sample.steps.find(name);
            if (found != sample.steps.end()) {
                begins.push_back(found->second.first);
                ends.push_back(found->second.second);
                takes.push_back(found->second.second - found->second.first);
            }
        }
        if (!begins.empty()) {
            std::printf("%-42s %9.1f ms %9.1f ms %9.1f ms\n", name.c_str(), Median(begins),
                        Median(ends), Median(takes));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <velkapc> <bare_browser> [runs] [other velkapc]\n",
                     argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    Bench bench(argv[1], argv[2], argc > 4 ? argv[4] : "");
    const bool other = argc > 4;
    std::printf("%-42s %28s %28s %8s\n", "measure: median (min-max) of runs", "velkapc",
                "bare floor", "ratio");
    const auto value = [](const Sample& s) { return s.value; };
    const auto own = [](const Sample& s) { return s.memory.ownPeak; };
    const auto peaks = [](const Sample& s) { return s.memory.allPeaks; };
    const auto pss = [](const Sample& s) { return s.memory.allPss; };
    const auto count = [](const Sample& s) { return double(s.memory.processes); };
    const auto printMemory = [&](const std::vector<Sample>& client,
                                 const std::vector<Sample>& floor, const std::string& when,
                                 bool sideBySide) {
        PrintRow("  own process, peak RSS, " + when, client, floor, own, "MiB", 1024);
        PrintRow("  all processes, sum of peak RSS, " + when, client, floor, peaks, "MiB", 1024);
        if (!sideBySide) {
            // Shared pages are shared out among all the windows alive at the time.
            PrintRow("  all processes, PSS, " + when, client, floor, pss, "MiB", 1024);
        }
        PrintRow("  processes", client, floor, count, "");
    };

    // Launches, one window at a time. One unmeasured run each: the first start creates the
    // profile and warms the caches.
    std::vector<Runner> launched = {Runner::Client, Runner::Echo};
    if (other) {
        launched.push_back(Runner::OtherClient);
    }
    for (Runner runner : launched) {
        bench.Launch(runner);
    }
    std::vector<Sample> launches[kMostRunners];
    for (int i = 0; i < runs; ++i) {
        for (size_t r = 0; r < launched.size(); ++r) {
            launches[r].push_back(bench.Launch(launched[r]));
        }
    }
    PrintRow("launch to portal page loaded", launches[0], launches[1], value, "ms");
    PrintPairedRatio("  each run beside its floor run", Figures(launches[0], value),
                     Figures(launches[1], value));
    printMemory(launches[0], launches[1], "at page load", false);
    if (other) {
        PrintRow("  other client", launches[2], launches[1], value, "ms");
        PrintRow("  this client beside the other", launches[0], launches[2], value, "ms");
        PrintPairedRatio("  each run beside the other's", Figures(launches[0], value),
                         Figures(launches[2], value));
    }

    // Round trips, the windows side by side, one unmeasured run first.
    bench.RunRoundTrips();
    std::vector<Sample> totals[kMostRunners];
    std::vector<double> bursts[kMostRunners];
    const size_t windows = bench.runners().size();
    for (int run = 0; run < runs; ++run) {
        const Bench::RoundTrips trips = bench.RunRoundTrips();
        for (size_t i = 0; i < windows; ++i) {
            Sample sample;
            for (double ms : trips.bursts[i]) {
                sample.value += ms * 1000.0 / (kRounds * kRoundTripsPerBurst);
            }
            sample.memory = trips.memory[i];
            totals[i].push_back(sample);
            bursts[i].insert(bursts[i].end(), trips.bursts[i].begin(), trips.bursts[i].end());
        }
    }
    // In the order of runners(): the client, the echo, the echo behind the page API, the other.
    PrintRow("1000 GetVersion round trips", totals[0], totals[1], value, "ms");
    PrintPairedRatio("  each burst beside the echo's of its round", bursts[0], bursts[1]);
    PrintRow("  floor: the echo behind the page API", totals[0], totals[2], value, "ms");
    PrintPairedRatio("  each burst beside that echo's of its round", bursts[0], bursts[2]);
    if (other) {
        PrintRow("  other client", totals[3], totals[1], value, "ms");
        PrintRow("  this client beside the other", totals[0], totals[3], value, "ms");
        PrintPairedRatio("  each burst beside the other's of its round", bursts[0], bursts[3]);
    }
    printMemory(totals[0], totals[1], "after round trips", true);

    PrintSteps(launches[0]);
    return 0;
}
