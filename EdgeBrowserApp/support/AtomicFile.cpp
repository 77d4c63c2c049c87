/*
 * Carries out the replace through a sibling named path plus ".tmp-" and six random characters, so
 * the rename stays within one folder; each failure path removes that file and restores the errno
 * of the step that failed before returning.
 */
#include "support/AtomicFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/UniqueFd.h"

namespace velka {

namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";

// Partial writes continue with the remainder and EINTR retries; empty input returns true at once.
bool WriteAll(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return true;
}

// "a/b.txt" gives "a", "b.txt" gives ".", "/b.txt" gives "/".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is durable only once the folder entry itself has reached the disk.
bool SyncFolder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, std::span<const unsigned char> bytes,
                           const std::function<void()>& beforeRename) {
    // mkostemp replaces the six X's in place, so "store.tmp-XXXXXX" becomes a fresh unique name.
    std::string temporary = path + std::string(kTemporaryMarker) + "XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (!fd) {
        return false;
    }
    const bool written = WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // Taken before closing, which may change errno.
    const int writeError = errno;
    fd.reset();
    if (!written) {
        ::unlink(temporary.c_str());
        errno = writeError;
        return false;
    }
    if (beforeRename) {
        beforeRename();
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        errno = renameError;
        return false;
    }
    // By now the new content is in place; the result reports only whether the folder flush
    // succeeded.
    return SyncFolder(FolderOf(path));
}

// Only the last marker counts and exactly six characters must follow: "a.tmp-Ab12Cd" matches,
// "a.tmp-" and "a.tmp-1234567" do not.
bool IsAtomicTemporaryName(std::string_view fileName) {
    const size_t marker = fileName.rfind(kTemporaryMarker);
    return marker != std::string_view::npos &&
           fileName.size() - marker == kTemporaryMarker.size() + 6;
}

}  // namespace velka
