#include "support/ProtectedFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "support/Logger.h"
#include "support/PathText.h"

namespace velka {

namespace {

// A failure goes to the log, never to the standard streams, which may be kept where the user's
// data should not go; success needs no note.
void Failure(const std::string& text) {
    Logger::Error(text);
}

}  // namespace

int MakeProtectedDirectory(const std::string& utf8Path, ExistingFolder existing) {
    if (HoldsNul(utf8Path)) {
        return EINVAL;
    }
    if (::mkdir(utf8Path.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno;
    }
    // An existing non-folder also reports EEXIST; only a folder counts as success.
    if (existing == ExistingFolder::Accepted) {
        struct stat st = {};
        if (::stat(utf8Path.c_str(), &st) != 0) {
            return errno;
        }
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    // Checked and repaired through the opened folder, so that nothing put in its place between
    // the steps is touched.
    const UniqueFd folder(
        ::open(utf8Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return errno == ELOOP ? ENOTDIR : errno;
    }
    struct stat st = {};
    if (::fstat(folder.get(), &st) != 0) {
        return errno;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) {
        return errno;
    }
    return 0;
}

bool CreateProtectedDirectory(const std::string& utf8Path) {
    if (MakeProtectedDirectory(utf8Path) == 0) {
        return true;
    }
    Failure("Failed to create the directory.");
    return false;
}

UniqueFd CreateProtectedFile(const std::string& utf8Path) {
    if (HoldsNul(utf8Path)) {
        Failure("Failed to create the file. Error: " + std::to_string(EINVAL));
        return UniqueFd();
    }
    UniqueFd fd(::open(utf8Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    int error = 0;
    if (!fd) {
        error = errno;
    } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Someone else holds the file: never empty it under them.
        error = errno;
    } else if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
        error = errno;
    }
    if (error != 0) {
        Failure("Failed to create the file. Error: " + std::to_string(error));
        return UniqueFd();
    }
    return fd;
}

UniqueFd OpenProtectedFile(const std::string& utf8Path) {
    if (HoldsNul(utf8Path)) {
        Failure("Failed to open the file. Error: " + std::to_string(EINVAL));
        return UniqueFd();
    }
    // Non-blocking, so that a FIFO or a device cannot hold the caller in the open; only a
    // regular file, checked on the opened descriptor, is handed out.
    UniqueFd fd(::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    int error = 0;
    struct stat st = {};
    if (!fd) {
        error = errno;
    } else if (::fstat(fd.get(), &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        error = errno;
    }
    if (error != 0) {
        Failure("Failed to open the file. Error: " + std::to_string(error));
        return UniqueFd();
    }
    return fd;
}

}  // namespace velka
