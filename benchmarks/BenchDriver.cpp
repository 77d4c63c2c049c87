// Times whole runs of the client against a local HTTPS portal, each beside its floor: a bare Qt
// WebEngine window loading the same page from the same server. Beside the times it reports the
// resident memory of the client's own process and of all its processes (the browser engine's
// helpers included) when the page has reported, and the client's own start steps as the client
// times them (VELKA_START_TIMING=1, read from its standard error).
//
//   bench_driver <velkapc> <bare_browser> [runs]
#include <dirent.h>
#include <fcntl.h>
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
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestHttpsServer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRoundTrips = 1000;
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

// On load the page reports to /loaded; in round-trip mode it first times kRoundTrips requests,
// each sent when the previous reply has arrived, and reports the milliseconds to /result. The
// timing starts kSettleMs after the page can send (the client: its load event; the floor: its
// channel), so that neither window's own start-up work, which goes on for a while after the
// load, is counted as round trips.
std::string Page(bool client, bool roundTrip) {
    const std::string send =
        client ? "window.chrome.webview.postMessage('{\"method\":\"GetVersion\"}')"
               : "window.bench.postMessage('{\"method\":\"GetVersion\"}')";
    const std::string listen =
        client ? "window.chrome.webview.addEventListener('message', next);"
               : "new QWebChannel(qt.webChannelTransport, function (c) {"
                 "  window.bench = c.objects.echo; window.bench.message.connect(next); go(); });";
    std::string script = "var left = " + std::to_string(kRoundTrips) +
                         ", start = 0;"
                         "function next() { if (--left === 0) {"
                         "  fetch('/result?ms=' + (performance.now() - start)); return; }"
                         "  " +
                         send +
                         "; }"
                         "function go() { setTimeout(function () { start = performance.now(); " +
                         send + "; }, " + std::to_string(kSettleMs) + "); }" + listen;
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
        char pattern[] = "/tmp/velka-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        fs::create_directories(folder_ + "/install");
        fs::create_directories(folder_ + "/home");
        installed_ = folder_ + "/install/velkapc";
        fs::copy_file(client_, installed_);

        auto& http = server_.http();
        http.Get("/VelkaV2/Velka",
                 [this](const httplib::Request& request, httplib::Response& reply) {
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
        http.Get("/loaded", [this](const httplib::Request&, httplib::Response&) { Report(0); });
        http.Get("/result", [this](const httplib::Request& request, httplib::Response&) {
            Report(std::stod(request.get_param_value("ms")));
        });
        server_.Start();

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
    // round trips as the page timed them; with the memory when the page reported and the
    // client's own start steps.
    Sample Run(bool client, bool roundTrip) {
        roundTrip_ = roundTrip;
        {
            std::lock_guard lock(mutex_);
            reported_.reset();
        }
        const std::string program = client ? installed_ : bare_;
        const std::string url = server_.origin() + "/bare";
        const std::string timing = folder_ + "/timing.txt";
        const auto start = Clock::now();
        const long long spawnedAt = MonotonicNanoseconds();
        const pid_t pid = Spawn(program, client ? std::string() : url, timing);
        std::unique_lock lock(mutex_);
        const bool done = changed_.wait_for(lock, std::chrono::seconds(120),
                                            [this] { return reported_.has_value(); });
        const double launch =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        lock.unlock();
        Sample sample;
        sample.memory = GroupMemory(pid);
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!done) {
            std::fprintf(stderr, "no report from %s\n", program.c_str());
            std::exit(1);
        }
        sample.value = roundTrip ? *reported_ : launch;
        if (client) {
            ReadSteps(timing, spawnedAt, sample);
        }
        return sample;
    }

  private:
    void Report(double value) {
        std::lock_guard lock(mutex_);
        reported_ = value;
        changed_.notify_all();
    }

    pid_t Spawn(const std::string& program, const std::string& argument,
                const std::string& timingFile) {
        std::vector<std::string> env = {"HOME=" + folder_ + "/home", "QT_QPA_PLATFORM=offscreen",
                                        "PATH=/usr/bin:/bin", "VELKA_START_TIMING=1"};
        if (::geteuid() == 0) {
            env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string name = program;
        std::string arg = argument;
        std::vector<char*> argv = {name.data()};
        if (!arg.empty()) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, timingFile.c_str(),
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

    std::string client_, bare_, folder_, installed_;
    velka::test::TestHttpsServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<double> reported_;
    bool roundTrip_ = false;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Series {
    std::vector<Sample> client, bare;

    template <typename F>
    std::vector<double> Of(const std::vector<Sample>& samples, F figure) const {
        std::vector<double> values;
        for (const Sample& sample : samples) {
            values.push_back(figure(sample));
        }
        return values;
    }
};

// "median (min–max)"
std::string Spread(const std::vector<double>& values, const char* unit, double scale = 1) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.1f %s (%.1f-%.1f)", Median(values) / scale, unit,
                  *low / scale, *high / scale);
    return text;
}

template <typename F>
void PrintRow(const char* measure, const Series& series, F figure, const char* unit,
              double scale = 1) {
    const std::vector<double> client = series.Of(series.client, figure);
    const std::vector<double> bare = series.Of(series.bare, figure);
    std::printf("%-42s %28s %28s %7.2fx\n", measure, Spread(client, unit, scale).c_str(),
                Spread(bare, unit, scale).c_str(), Median(client) / Median(bare));
}

// The ratio of each client run to the floor run made right after it, which shared the machine's
// state of the moment with it: steadier than the ratio of medians when other work comes and goes.
template <typename F>
void PrintPairedRatio(const Series& series, F figure) {
    std::vector<double> ratios;
    for (size_t i = 0; i < series.client.size() && i < series.bare.size(); ++i) {
        ratios.push_back(figure(series.client[i]) / figure(series.bare[i]));
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%-42s %22.2fx (%.2f-%.2f)\n", "  each run beside its floor run", Median(ratios),
                *low, *high);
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
        std::fprintf(stderr, "usage: %s <velkapc> <bare_browser> [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    Bench bench(argv[1], argv[2]);
    std::printf("%-42s %28s %28s %8s\n", "measure: median (min-max) of runs", "velkapc",
                "bare floor", "ratio");
    Series launch;
    for (bool roundTrip : {false, true}) {
        // One unmeasured run each: the first start creates the profile and warms the caches.
        bench.Run(true, roundTrip);
        bench.Run(false, roundTrip);
        Series series;
        for (int i = 0; i < runs; ++i) {
            series.client.push_back(bench.Run(true, roundTrip));
            series.bare.push_back(bench.Run(false, roundTrip));
        }
        const auto value = [](const Sample& s) { return s.value; };
        const auto own = [](const Sample& s) { return s.memory.ownPeak; };
        const auto peaks = [](const Sample& s) { return s.memory.allPeaks; };
        const auto pss = [](const Sample& s) { return s.memory.allPss; };
        const auto count = [](const Sample& s) { return double(s.memory.processes); };
        const char* when = roundTrip ? "after round trips" : "at page load";
        PrintRow(roundTrip ? "1000 GetVersion round trips" : "launch to portal page loaded", series,
                 value, "ms");
        PrintPairedRatio(series, value);
        PrintRow((std::string("  own process, peak RSS, ") + when).c_str(), series, own, "MiB",
                 1024);
        PrintRow((std::string("  all processes, sum of peak RSS, ") + when).c_str(), series, peaks,
                 "MiB", 1024);
        PrintRow((std::string("  all processes, PSS, ") + when).c_str(), series, pss, "MiB", 1024);
        PrintRow("  processes", series, count, "");
        if (!roundTrip) {
            launch = std::move(series);
        }
    }
    PrintSteps(launch.client);
    return 0;
}
