#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ShellHarness.h"
#include "TempHome.h"

extern char** environ;

namespace velka::test {
namespace {

constexpr const char* kPassword = "Secret-Pa55";
constexpr const char* kNationalId = "A123456789";

// The portal page of an attacker's dream: it logs secrets to its console and sends them in a
// request of a method the client does not know.
std::string LeakingPage() {
    const std::string request =
        nlohmann::json({{"method", "NoSuchMethod"}, {"mima", kPassword}, {"idNo", kNationalId}})
            .dump();
    return std::string(R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
console.log('console )") +
           kPassword + " " + kNationalId + R"(');
console.error('console )" +
           kPassword + " " + kNationalId + R"(');
window.chrome.webview.postMessage()" +
           nlohmann::json(request).dump() + R"();
</script></body></html>)";
}

// Whether another process of the same user, without the capability to inspect any process,
// may look into the process (read where its executable is). A process that is not dumpable
// refuses that.
bool SameUserMayInspect(pid_t pid) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const pid_t checker = ::fork();
    if (checker == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) {
            ::_exit(2);
        }
        const unsigned bit = 1u << (CAP_SYS_PTRACE % 32);
        data[CAP_SYS_PTRACE / 32].effective &= ~bit;
        data[CAP_SYS_PTRACE / 32].permitted &= ~bit;
        if (::syscall(SYS_capset, &header, data) != 0) {
            ::_exit(2);
        }
        char target[4096];
        ::_exit(::readlink(exe.c_str(), target, sizeof target) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(checker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "capabilities not dropped";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the command with its output in files and without the capability to inspect other
// processes (for root, whose processes the checker could otherwise not look into at all).
pid_t Spawn(const std::vector<std::string>& command, const std::string& out,
            const std::string& err) {
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);  // fails harmlessly for a user
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    EXPECT_GT(pid, 0) << command[0];
    return pid;
}

void Stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// The real client, installed in a temporary folder and run in a temporary home against a
// local portal that serves the leaking page.
TEST(ClientSecrets, NeitherTheStandardStreamsNorACoreDumpGetThePagesSecrets) {
    TempHome home;
    TestPortal portal;
    portal.page = LeakingPage();
    const std::string install = home / "install";
    std::filesystem::create_directory(install);
    std::filesystem::copy_file(VELKA_CLIENT, install + "/velkapc");
    WriteFileBytes(install + "/portal-ca.pem", portal.caPem());
    WriteFileBytes(install + "/update-ca.pem", portal.caPem());
    WriteFileBytes(install + "/velkapc.conf",
                   nlohmann::json({{"portalOrigin", portal.origin()},
                                   {"businessNo", "12345678"},
                                   {"hashKey1", "0123456789ABCDEF0123456789ABCDEF0"},
                                   {"hashKey2", "FEDCBA9876543210FEDCBA9876543210F"},
                                   {"updateTrustAnchor", "update-ca.pem"},
                                   {"portalTrustAnchor", "portal-ca.pem"}})
                       .dump());

    // The check itself sees into an ordinary process of the user.
    const pid_t ordinary = Spawn({"/bin/sleep", "60"}, home / "sleep.out", home / "sleep.err");
    // Until its exec has happened the child is still a copy of this test program.
    bool ordinaryInspectable = false;
    for (int i = 0; i < 100 && !ordinaryInspectable; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ordinaryInspectable = SameUserMayInspect(ordinary);
    }
    EXPECT_TRUE(ordinaryInspectable);
    Stop(ordinary);

    const pid_t client = Spawn({install + "/velkapc"}, home / "client.out", home / "client.err");
    ASSERT_GT(client, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (LogText(home).find("NoSuchMethod 未支援的 method") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool answered = LogText(home).find("NoSuchMethod 未支援的 method") != std::string::npos;
    const bool inspectable = SameUserMayInspect(client);
    // The console messages come from the page's own process; give them time to arrive.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Stop(client);

    ASSERT_TRUE(answered) << LogText(home) << ReadFileBytes(home / "client.err");
    EXPECT_FALSE(inspectable) << "the running client is dumpable";
    for (const std::string stream : {"client.out", "client.err"}) {
        const std::string text = ReadFileBytes(home / stream);
        EXPECT_EQ(text.find(kPassword), std::string::npos) << stream << ":\n" << text;
        EXPECT_EQ(text.find("123456789"), std::string::npos) << stream << ":\n" << text;
    }
    const std::string log = LogText(home);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(kNationalId), std::string::npos);
}

}  // namespace
}  // namespace velka::test
