/*
 * Process helpers for tests. One spawns a program and waits for its exit status, and the other
 * polls until a path's name appears or a deadline passes.
 */
#include "Programs.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>

extern char** environ;

namespace velka::test {

int RunProgram(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        // argv points into the strings' own buffers, so arguments, taken by value, must outlive
        // the spawn and the wait.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    // Retries only when a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
    // The name itself: a link counts even when it leads nowhere (a browser's lock is one).
    const auto present = [&path] {
        std::error_code ignored;
        return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 50 ms. The check after the loop catches a name that appears just at the
    // deadline.
    while (!present() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return present();
}

}  // namespace velka::test
