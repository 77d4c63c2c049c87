#include "update/StartReport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "support/UniqueFd.h"

extern char** environ;

namespace velka {

namespace {

// The descriptor number the new process finds its end of the channel under.
constexpr int kChildReportFd = 3;
constexpr char kStartedLine[] = "started\n";
constexpr char kAnswerLine[] = "ok\n";
// How long a new process waits for the answer; the previous version answers as soon as it reads
// the report, so this bounds only a previous version that hangs.
constexpr int kAnswerWaitMs = 10000;
// How often the previous version looks whether the new process has ended meanwhile.
constexpr int kExitPollMs = 100;

int g_reportFd = -1;       // the new side's channel, -1 when this start was not handed one
bool g_confirmed = false;  // a previous version took this start's report

bool SendAll(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        // A peer gone meanwhile must not end this process with SIGPIPE.
        const ssize_t sent = ::send(fd, text, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        text += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads what arrives until the expected line is complete, the peer closes, or the deadline.
// 1: the line arrived; 0: the peer closed or sent something else; -1: time is up.
int AwaitLine(int fd, const char* line, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& stillWaiting = {}) {
    std::string received;
    const size_t wanted = std::strlen(line);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -1;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), kExitPollMs)));
        if (ready < 0 && errno != EINTR) {
            return 0;
        }
        if (ready > 0) {
            char buffer[64];
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return 0;
            }
            received.append(buffer, static_cast<size_t>(got));
            if (received.size() >= wanted) {
                return received.compare(0, wanted, line) == 0 ? 1 : 0;
            }
            if (received != std::string(line, received.size())) {
                return 0;
            }
            continue;
        }
        if (stillWaiting && !stillWaiting()) {
            return 0;
        }
    }
}

std::string ExitText(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended";
}

std::string DurationText(std::chrono::milliseconds span) {
    return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s"
                                    : std::to_string(span.count()) + " ms";
}

// The caller's environment with the channel's descriptor number set.
std::vector<std::string> ChildEnvironment() {
    const std::string prefix = std::string(kStartReportVariable) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            entries.emplace_back(*entry);
        }
    }
    entries.push_back(prefix + std::to_string(kChildReportFd));
    return entries;
}

}  // namespace

StartCheck StartAndAwaitReport(const std::string& executable, std::chrono::milliseconds limit) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return StartCheck{errno, false, "the start report channel cannot be made"};
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    if (theirs.get() == kChildReportFd) {
        // dup2 onto itself would leave close-on-exec set: move it out of the way first.
        theirs = UniqueFd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kChildReportFd + 1));
        if (!theirs) {
            return StartCheck{errno, false, "the start report channel cannot be made"};
        }
    }

    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
        return StartCheck{error, false, "the new version cannot be started"};
    }
    // The new client inherits no descriptor beyond the standard three and its channel.
    int error = posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChildReportFd);
    if (error == 0) {
        error = posix_spawn_file_actions_addclosefrom_np(&actions, kChildReportFd + 1);
    }
    pid_t child = 0;
    if (error == 0) {
        std::vector<std::string> environment = ChildEnvironment();
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string argument0 = executable;
        char* argv[] = {argument0.data(), nullptr};
        error = posix_spawn(&child, executable.c_str(), &actions, nullptr, argv, envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    theirs.reset();  // from now on the channel closes when the new process ends
    if (error != 0) {
        return StartCheck{
            error, false,
            "the new version cannot be started (errno " + std::to_string(error) + ")"};
    }

    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int heard = AwaitLine(ours.get(), kStartedLine, deadline, [&] {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        return !ended;
    });
    if (heard == 1 && SendAll(ours.get(), kAnswerLine)) {
        return StartCheck{0, true, {}};
    }
    if (!ended) {
        // Too late, or it hung up without a word: it must not come up beside the previous one.
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (heard == -1) {
            return StartCheck{
                0, false, "the new version did not report its start within " + DurationText(limit)};
        }
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            return StartCheck{
                0, false, "the new version " + ExitText(status) + " before it reported its start"};
        }
        return StartCheck{0, false, "the new version closed its start report without reporting"};
    }
    return StartCheck{0, false,
                      "the new version " + ExitText(status) + " before it reported its start"};
}

void TakeStartReportChannel() {
    const char* value = std::getenv(kStartReportVariable);
    if (value == nullptr) {
        return;
    }
    const bool handedOne = std::strcmp(value, "3") == 0;
    // Whatever it said, nothing this process starts may see it.
    ::unsetenv(kStartReportVariable);
    struct stat st = {};
    if (!handedOne || ::fstat(kChildReportFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return;
    }
    ::fcntl(kChildReportFd, F_SETFD, FD_CLOEXEC);
    g_reportFd = kChildReportFd;
}

bool ReportGoodStart() {
    if (g_reportFd < 0) {
        return false;
    }
    UniqueFd channel(g_reportFd);
    g_reportFd = -1;
    if (!SendAll(channel.get(), kStartedLine)) {
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    g_confirmed = AwaitLine(channel.get(), kAnswerLine, deadline) == 1;
    return g_confirmed;
}

bool StartWasConfirmed() {
    return g_confirmed;
}

}  // namespace velka
