#include "support/ReplaceFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "support/FileBytes.h"
#include "support/PathText.h"
#include "support/UniqueFd.h"

namespace velka {

namespace {

constexpr size_t kTemporarySuffixLength = 7;  // '.' and six random characters
constexpr int kMaxLinkHops = 40;              // as the kernel's own limit
constexpr int kTemporaryNameTries = 100;

// A file by the folder that holds it, opened once, and its name there. Everything below works
// from the folder's descriptor, so that a folder or link swapped in along the path meanwhile
// cannot redirect the write.
struct PlaceInFolder {
    UniqueFd folder;
    std::string name;
};

// Opens the folder part of path (relative paths start at base) and keeps the last component.
// Nothing when the path ends in a separator or its folder cannot be opened.
std::optional<PlaceInFolder> OpenPlace(int base, const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    UniqueFd fd(::openat(base, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    return PlaceInFolder{std::move(fd), std::move(name)};
}

// The kernel follows a link in a sticky, world-writable folder (the system's temporary folder)
// only when the link is the follower's own or the folder owner's (fs.protected_symlinks); we
// follow links by hand, so we keep the same rule.
bool MayFollowLink(int folder, const struct stat& link) {
    struct stat st = {};
    if (::fstat(folder, &st) != 0) {
        return false;
    }
    const bool sharedSticky = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
    return !sharedSticky || link.st_uid == ::geteuid() || link.st_uid == st.st_uid;
}

// Follows a final symbolic link to the file it names, so that the replacement lands where the
// file really is and the link stays a link. Nothing when a link may not be followed, the links
// go round in circles or one cannot be read.
std::optional<PlaceInFolder> FollowLinks(PlaceInFolder place) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st = {};
        if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            return place;
        }
        if (!MayFollowLink(place.folder.get(), st)) {
            return std::nullopt;
        }
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n =
            ::readlinkat(place.folder.get(), place.name.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
            return std::nullopt;
        }
        target.resize(static_cast<size_t>(n));
        // A relative target starts in the link's own folder; an absolute one ignores it.
        std::optional<PlaceInFolder> next = OpenPlace(place.folder.get(), target);
        if (!next) {
            return std::nullopt;
        }
        place = std::move(*next);
    }
    return std::nullopt;
}

// A name beside the target that nobody else can have taken: created exclusively, never through
// a link.
UniqueFd CreateTemporary(int folder, const std::string& name, std::string& temporary) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        unsigned char random[kTemporarySuffixLength - 1];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return UniqueFd();
        }
        temporary = "." + name + ".";
        for (const unsigned char byte : random) {
            temporary += kLetters[byte % (sizeof kLetters - 1)];
        }
        UniqueFd fd(::openat(folder, temporary.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) {
            return fd;
        }
    }
    return UniqueFd();
}

// The rename itself is only durable once the folder's entry is on disk; a folder that cannot
// be synced (some file systems) is no reason to fail.
void SyncFolder(int folder) {
    UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

// For a folder that takes no new file while the file itself may be written: the old bytes stay
// in memory until the new ones are on disk and go back on any failure.
bool RewriteInPlace(const PlaceInFolder& place, std::span<const unsigned char> bytes) {
    UniqueFd fd(::openat(place.folder.get(), place.name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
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
    if (HoldsNul(utf8Path)) {
        return false;
    }
    std::optional<PlaceInFolder> opened = OpenPlace(AT_FDCWD, utf8Path);
    std::optional<PlaceInFolder> place = opened ? FollowLinks(std::move(*opened)) : std::nullopt;
    if (!place) {
        return false;  // names a folder, a link we may not follow, or links that lead nowhere
    }
    const int folder = place->folder.get();
    struct stat existing = {};
    const bool exists = ::fstatat(folder, place->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        return false;
    }
    std::string temporary;
    UniqueFd fd = CreateTemporary(folder, place->name, temporary);
    if (!fd) {
        return exists && RewriteInPlace(*place, bytes);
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
    // The rename replaces the entry itself: whatever was swapped in under the name meanwhile,
    // a link included, is replaced, never followed.
    const bool renamed =
        written && ::renameat(folder, temporary.c_str(), folder, place->name.c_str()) == 0;
    if (!renamed) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    SyncFolder(folder);
    return true;
}

bool IsReplacementTemporaryName(std::string_view fileName) {
    return fileName.size() > 1 + kTemporarySuffixLength && fileName.front() == '.' &&
           fileName[fileName.size() - kTemporarySuffixLength] == '.';
}

}  // namespace velka
