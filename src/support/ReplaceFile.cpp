#include "support/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "support/FileBytes.h"
#include "support/UniqueFd.h"

namespace velka {

namespace {

constexpr std::string_view kTemporarySuffix = ".XXXXXX";  // mkostemp fills in the X
constexpr int kMaxLinkHops = 40;                          // as the kernel's own limit

std::string FolderPrefix(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The file a path finally names: a symbolic link is followed to its target, so that the
// replacement lands where the file really is and the link stays a link. Empty when the links
// go round in circles or cannot be read.
std::string FollowLinks(std::string path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st = {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
            return {};
        }
        target.resize(static_cast<size_t>(n));
        path = target.front() == '/' ? target : FolderPrefix(path) + target;
    }
    return {};
}

// The rename itself is only durable once the folder's entry is on disk; a folder that cannot
// be synced (some file systems) is no reason to fail.
void SyncFolder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

// For a folder that takes no new file while the file itself may be written: the old bytes stay
// in memory until the new ones are on disk and go back on any failure.
bool RewriteInPlace(const std::string& path, std::span<const unsigned char> bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st = {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const std::optional<std::vector<unsigned char>> old = ReadOpenFile(fd.get());
    if (!old) {
        return false;
    }
    auto writeWhole = [&](std::span<const unsigned char> content) {
        return ::lseek(fd.get(), 0, SEEK_SET) == 0 && WriteAll(fd.get(), content) &&
               ::ftruncate(fd.get(), static_cast<off_t>(content.size())) == 0 &&
               ::fsync(fd.get()) == 0;
    };
    if (writeWhole(bytes)) {
        return true;
    }
    writeWhole(*old);
    return false;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& utf8Path, std::span<const unsigned char> bytes,
                           const std::function<void()>& beforeRename) {
    const std::string path = FollowLinks(utf8Path);
    const std::string folderPrefix = FolderPrefix(path);
    const std::string name = path.substr(folderPrefix.size());
    if (name.empty()) {
        return false;  // names a folder, or links that lead nowhere
    }
    struct stat existing = {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        return false;
    }
    std::string temporary = folderPrefix + "." + name + std::string(kTemporarySuffix);
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        return exists && RewriteInPlace(path, bytes);
    }
    // A replaced file keeps its permissions and, where this process may give it, its owner.
    const mode_t mode = exists ? (existing.st_mode & 07777) : 0600;
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
        [[maybe_unused]] const int ignored = ::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
    const bool written = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), bytes) &&
                         ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
    if (written && beforeRename) {
        beforeRename();
    }
    const bool renamed = written && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!renamed) {
        ::unlink(temporary.c_str());
        return false;
    }
    SyncFolder(folderPrefix.empty() ? "." : folderPrefix);
    return true;
}

bool IsReplacementTemporaryName(std::string_view fileName) {
    return fileName.size() > 1 + kTemporarySuffix.size() && fileName.front() == '.' &&
           fileName[fileName.size() - kTemporarySuffix.size()] == '.';
}

}  // namespace velka
