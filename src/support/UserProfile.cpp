/*
 * Finds the user's home folder from HOME or else the password database, and puts the client's data
 * folder under it.
 */
#include "support/UserProfile.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velka {

std::string UserProfileFolder(int* errorCode) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; 16384 bytes is then used.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == 0 && result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
        return result->pw_dir;
    }
    // No entry or an empty pw_dir gives ENOENT, a failed lookup its own code.
    if (errorCode != nullptr) {
        *errorCode = rc != 0 ? rc : ENOENT;
    }
    return {};
}

std::string UserDataFolder() {
    const std::string home = UserProfileFolder();
    return home.empty() ? std::string() : home + "/.velkapc";
}

}  // namespace velka
