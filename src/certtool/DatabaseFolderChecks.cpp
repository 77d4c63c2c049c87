#include "certtool/DatabaseFolderChecks.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "support/FileBytes.h"
#include "support/UniqueFd.h"

namespace velka {

namespace {

// Room NSS needs to rewrite pkcs11.txt and let SQLite journal a change, with a wide margin.
constexpr unsigned long long kLeastFreeBytes = 4ull << 20;
constexpr unsigned long long kLeastFreeInodes = 64;

std::optional<std::string> RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

bool AllDigits(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

// A group that is the user's alone: his primary group, named as he is, with no other member (a
// user private group, where a umask of 002 leaves folders group-writable).
bool UsersPrivateGroup(gid_t gid) {
    std::vector<char> buffer(1 << 16);
    passwd user = {};
    passwd* foundUser = nullptr;
    if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size(), &foundUser) != 0 ||
        foundUser == nullptr || user.pw_gid != gid) {
        return false;
    }
    const std::string name = user.pw_name;
    std::vector<char> groupBuffer(1 << 16);
    group entry = {};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &found) != 0 ||
        found == nullptr || name != entry.gr_name) {
        return false;
    }
    for (char** member = entry.gr_mem; *member != nullptr; ++member) {
        if (name != *member) {
            return false;
        }
    }
    return true;
}

using FileIdentity = std::pair<dev_t, ino_t>;

// The files directly in the folder (NSS keeps no sub-folders), SQLite's journals included.
std::set<FileIdentity> FilesOf(const std::string& folder) {
    std::set<FileIdentity> files;
    const DirPtr dir(::opendir(folder.c_str()));
    if (!dir) {
        return files;
    }
    const int fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        struct stat st = {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            files.insert({st.st_dev, st.st_ino});
        }
    }
    return files;
}

// Whether one of the process's open files is among files; a process that is gone or not ours
// to look at counts as not holding any.
bool ProcessHolds(const std::string& processFolder, const std::set<FileIdentity>& files) {
    const std::string fdFolder = processFolder + "/fd";
    const DirPtr dir(::opendir(fdFolder.c_str()));
    if (!dir) {
        return false;
    }
    const int fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        struct stat st = {};
        // fstatat follows the magic link to the open file itself, whatever its path now.
        if (AllDigits(entry->d_name) && ::fstatat(fd, entry->d_name, &st, 0) == 0 &&
            S_ISREG(st.st_mode) && files.count({st.st_dev, st.st_ino}) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<FolderIdentity> IdentityOf(const std::string& path) {
    struct stat st = {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FolderIdentity{st.st_dev, st.st_ino};
}

bool SameFolder(const std::string& first, const std::string& second) {
    const std::optional<FolderIdentity> a = IdentityOf(first);
    return a && a == IdentityOf(second);
}

std::string WhyNotUsersOwn(const std::string& home, const std::string& folder) {
    const std::optional<std::string> realHome = RealPath(home);
    const std::optional<std::string> real = RealPath(folder);
    if (!realHome || !real) {
        return "cannot be resolved";
    }
    const std::string inside = *realHome == "/" ? "/" : *realHome + "/";
    if (real->compare(0, inside.size(), inside) != 0 || real->size() == inside.size()) {
        return "leads out of the home folder to " + *real;
    }
    // Every folder from the home folder down, the database folder itself included: realpath
    // left no link among them.
    const uid_t user = ::geteuid();
    for (size_t slash = real->find('/', inside.size());; slash = real->find('/', slash + 1)) {
        const std::string step = slash == std::string::npos ? *real : real->substr(0, slash);
        struct stat st = {};
        if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return step + " is not a folder";
        }
        if (st.st_uid != user) {
            return step + " belongs to another user";
        }
        if ((st.st_mode & S_IWOTH) != 0 ||
            ((st.st_mode & S_IWGRP) != 0 && !UsersPrivateGroup(st.st_gid))) {
            return step + " may be written by others";
        }
        if (slash == std::string::npos) {
            return {};
        }
    }
}

std::optional<pid_t> ProcessUsingFolder(const std::string& folder) {
    const std::set<FileIdentity> files = FilesOf(folder);
    if (files.empty()) {
        return std::nullopt;
    }
    const DirPtr proc(::opendir("/proc"));
    if (!proc) {
        return std::nullopt;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!AllDigits(entry->d_name)) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid != self && ProcessHolds(std::string("/proc/") + entry->d_name, files)) {
            return pid;
        }
    }
    return std::nullopt;
}

bool NearlyFull(const std::string& folder) {
    struct statvfs fs = {};
    if (::statvfs(folder.c_str(), &fs) != 0) {
        return true;
    }
    const unsigned long long freeBytes =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    // File systems without an inode count report zero inodes in all.
    return freeBytes < kLeastFreeBytes || (fs.f_files != 0 && fs.f_favail < kLeastFreeInodes);
}

std::optional<std::string> ReadUsersConfigFile(const std::string& path, size_t maxBytes,
                                               std::string* reason) {
    const auto refuse = [&](const std::string& why) -> std::optional<std::string> {
        if (reason != nullptr) {
            *reason = why;
        }
        return std::nullopt;
    };
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return refuse(errno == ENOENT ? std::string() : "cannot be opened as a file");
    }
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse("is not a regular file");
    }
    if (st.st_uid != ::geteuid()) {
        return refuse("belongs to another user");
    }
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        return refuse("is too large");
    }
    // Grown since the check above, or cut short by a failed read: refused, never half-read.
    const std::optional<std::vector<unsigned char>> bytes = ReadOpenFile(fd.get());
    if (!bytes) {
        return refuse("cannot be read");
    }
    if (bytes->size() > maxBytes) {
        return refuse("is too large");
    }
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace velka
