/*
 * Keeps each system store as one file in a private folder, alongside a lock file and a keys
 * subfolder, with all access going through StoreLock on that lock file. Readers take a shared lock
 * and call Read. Writers get the exclusive lock through LockForChange, which first removes
 * temporary files left by interrupted replacements. They then read, change and replace the file
 * atomically, calling the beforeCommit hook. ReadOrCreate moves from a shared to an exclusive lock
 * only when the file is missing, and reads again under the new lock because another process may
 * have created the file in between.
 */
#include "certstore/StoreFolder.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "certstore/StoreFileFormat.h"
#include "support/FileBytes.h"
#include "support/ProtectedFiles.h"
#include "support/ReplaceFile.h"
#include "support/UniqueFd.h"
#include "support/UserProfile.h"

namespace velka {

namespace {

constexpr const char* kLockFileName = "/.lock";
constexpr const char* kKeyFolderName = "/keys";

// Empty for a path with no slash or only a leading one, such as "/certstore"; "/a/b/certstore"
// gives "/a/b".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// A folder that cannot be opened is ignored. Matching names are unlinked relative to the open
// directory, and unlink failures are not reported.
void SweepFolder(const std::string& folder) {
    const DirPtr dir(::opendir(folder.c_str()));
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (IsReplacementTemporaryName(entry->d_name)) {
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
        }
    }
}

}  // namespace

StoreFolder::StoreFolder(std::string path, std::function<void()> beforeCommit)
    : path_(std::move(path)), beforeCommit_(std::move(beforeCommit)) {}

std::string StoreFolder::DefaultPath() {
    const std::string data = UserDataFolder();
    return data.empty() ? std::string() : data + "/certstore";
}

std::string StoreFolder::StoreFilePath(SystemStore store) const {
    return path_ + "/" + std::string(SystemStoreName(store)) + ".store";
}

std::string StoreFolder::LockFilePath() const {
    return path_ + kLockFileName;
}

std::string StoreFolder::KeyFolderPath() const {
    return path_ + kKeyFolderName;
}

// The parent is passed without ExistingFolder::MadePrivate, while the store folder and the keys
// folder get it. An empty path returns false before any folder is touched.
bool StoreFolder::Ensure() const {
    if (path_.empty()) {
        return false;
    }
    // The folder around the store is the user's business; the store's own folders are ours.
    const std::string parent = ParentOf(path_);
    return (parent.empty() || MakeProtectedDirectory(parent) == 0) &&
           MakeProtectedDirectory(path_, ExistingFolder::MadePrivate) == 0 &&
           MakeProtectedDirectory(KeyFolderPath(), ExistingFolder::MadePrivate) == 0;
}

std::optional<StoreLock> StoreFolder::Lock(StoreLock::Mode mode) const {
    return StoreLock::Acquire(LockFilePath(), mode);
}

std::optional<StoreLock> StoreFolder::LockForChange() const {
    std::optional<StoreLock> lock = Lock(StoreLock::Mode::Exclusive);
    if (lock) {
        SweepTemporaryFiles();
    }
    return lock;
}

std::optional<StoreLock> StoreFolder::LockExisting(StoreLock::Mode mode,
                                                   std::chrono::milliseconds waitLimit) const {
    return StoreLock::AcquireExisting(LockFilePath(), mode, waitLimit);
}

// True only when lstat reports ENOENT. Any other failure, such as a permission error, gives false.
// lstat does not follow a symlink at the lock path.
bool StoreFolder::HasNoLockFile() const {
    struct stat st = {};
    return ::lstat(LockFilePath().c_str(), &st) != 0 && errno == ENOENT;
}

StoreFolder::ReadOutcome StoreFolder::Read(SystemStore store,
                                           std::vector<StoreCertificate>& certificates) const {
    const std::string path = StoreFilePath(store);
    // Only writers holding the exclusive lock create or replace the file, and the caller holds
    // the lock, so the file cannot appear or vanish between these two steps.
    struct stat st = {};
    // Only ENOENT counts as missing, and that case empties certificates. Any other lstat failure
    // leaves st zeroed, so the mode check below reports Unreadable, as it does for a symlink or
    // any other non-regular file.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        certificates.clear();
        return ReadOutcome::Missing;
    }
    const std::optional<std::vector<unsigned char>> bytes = ReadWholeFile(path);
    if (!bytes || !S_ISREG(st.st_mode)) {
        return ReadOutcome::Unreadable;
    }
    // On Unreadable, certificates keeps whatever it held before the call.
    std::optional<std::vector<StoreCertificate>> parsed = ParseStoreFile(*bytes);
    if (!parsed) {
        return ReadOutcome::Unreadable;
    }
    certificates = std::move(*parsed);
    return ReadOutcome::Read;
}

bool StoreFolder::Write(SystemStore store,
                        const std::vector<StoreCertificate>& certificates) const {
    return ReplaceFileAtomically(StoreFilePath(store), SerializeStoreFile(certificates),
                                 beforeCommit_);
}

// Example: two processes find the file missing under their shared locks. The first to get the
// exclusive lock writes an empty store; the second then gets Read and writes nothing.
std::optional<std::vector<StoreCertificate>> StoreFolder::ReadOrCreate(SystemStore store) const {
    std::vector<StoreCertificate> certificates;
    {
        const auto lock = Lock(StoreLock::Mode::Shared);
        if (!lock) {
            return std::nullopt;
        }
        switch (Read(store, certificates)) {
            case ReadOutcome::Read:
                return certificates;
            case ReadOutcome::Unreadable:
                return std::nullopt;
            case ReadOutcome::Missing:
                break;
        }
    }
    const auto lock = Lock(StoreLock::Mode::Exclusive);
    if (!lock) {
        return std::nullopt;
    }
    const ReadOutcome outcome = Read(store, certificates);
    if (outcome == ReadOutcome::Unreadable ||
        (outcome == ReadOutcome::Missing && !Write(store, certificates))) {
        return std::nullopt;
    }
    return certificates;
}

// A missing file reads as an empty list and is handed to change. The file is written only when
// change returns true, and afterWrite runs only after a successful write, still under the lock.
// current gets the resulting list whenever the file was readable and any write succeeded;
// otherwise it is untouched and false is returned.
bool StoreFolder::Change(
    SystemStore store, const std::function<bool(std::vector<StoreCertificate>&)>& change,
    std::vector<StoreCertificate>& current,
    const std::function<void(const std::vector<StoreCertificate>&)>& afterWrite) const {
    const auto lock = LockForChange();
    if (!lock) {
        return false;
    }
    std::vector<StoreCertificate> certificates;
    if (Read(store, certificates) == ReadOutcome::Unreadable) {
        return false;
    }
    const bool changed = change(certificates);
    if (changed && !Write(store, certificates)) {
        return false;
    }
    if (changed && afterWrite) {
        afterWrite(certificates);
    }
    current = std::move(certificates);
    return changed;
}

void StoreFolder::SweepTemporaryFiles() const {
    // Only a writer holding the exclusive lock calls this, so every temporary file found was
    // left by a process that died before renaming it.
    SweepFolder(path_);
    SweepFolder(KeyFolderPath());
}

}  // namespace velka
