/*
 * Starts a program with posix_spawn and returns an object whose only state is a shared future for
 * its wait status. Start sets up file actions that point descriptors 0 to 2 at /dev/null and close
 * every descriptor from 3 up. A detached thread then blocks in waitpid and fulfils the promise, so
 * the child is reaped even when no one waits for it. WaitFor only polls that future, and copies of
 * the object share it.
 */
#include "support/BackgroundProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace velka {

std::optional<BackgroundProgram> BackgroundProgram::Start(const std::string& path,
                                                          const std::vector<std::string>& arguments,
                                                          int& error) {
    posix_spawn_file_actions_t actions;
    if ((error = posix_spawn_file_actions_init(&actions)) != 0) {
        return std::nullopt;
    }
    // Stops at the first failing action; error keeps that code and every later step is skipped.
    for (int fd = 0; fd <= 2 && error == 0; ++fd) {
        error = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (error == 0) {
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    // argv[0] is the path itself; the char pointers point into words, which must stay alive until
    // posix_spawn returns.
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (error == 0) {
        error = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return std::nullopt;
    }
    std::promise<int> ended;
    BackgroundProgram program(ended.get_future().share());
    std::thread([child, ended = std::move(ended)]() mutable {
        int status = 0;
        // Retries when a signal interrupts waitpid.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ended.set_value(status);
    }).detach();
    return program;
}

std::optional<int> BackgroundProgram::WaitFor(std::chrono::milliseconds limit) const {
    if (ended_.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    // A shared_future can be read any number of times, so repeated WaitFor calls return the same
    // status.
    return ended_.get();
}

}  // namespace velka
