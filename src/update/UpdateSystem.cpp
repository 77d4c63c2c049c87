#include "update/UpdateSystem.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/ExecutablePath.h"

extern char** environ;

namespace velka {

namespace {

int RenameFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int StartExecutable(const std::string& executable) {
    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
        return error;
    }
    // The new client inherits no descriptor beyond the standard three.
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error == 0) {
        std::string argument0 = executable;
        char* argv[] = {argument0.data(), nullptr};
        pid_t child = 0;
        error = posix_spawn(&child, executable.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

}  // namespace

bool CanWriteFolder(const std::string& folder) {
    // The effective user, as the renames of the update would be made.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

UpdateSystem RealUpdateSystem() {
    return UpdateSystem{&CurrentExePath, &RenameFile, &StartExecutable,
                        std::chrono::milliseconds(500), &CanWriteFolder};
}

}  // namespace velka
