#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "certstore/CertificateStore.h"
#include "certstore/StoreLock.h"

namespace velka {

// The folder that holds the user's certificate stores, private to the user (0700):
//   MY.store, CA.store, ROOT.store   the certificates of each store, in insertion order (0600)
//   keys/                            the key set's folder (0700)
//   store.key                        the store key, only while no Secret Service keyring answers
//   .lock                            the lock every process of the user takes
// It knows the paths, creates and repairs the folders, takes the lock, sweeps what writers
// that died left behind, and reads and writes the store files; what a change means is its
// owner's business (UserCertificateStores). Reading needs the shared lock, writing the
// exclusive one; files are replaced atomically, so a reader sees the old or the new state.
class StoreFolder {
  public:
    // beforeCommit runs inside every atomic replacement of a store file, after the new file is
    // complete and before it is renamed into place; tests stop a process there.
    explicit StoreFolder(std::string path, std::function<void()> beforeCommit = {});

    // ~/.velkapc/certstore of the current user; empty when there is no home folder.
    static std::string DefaultPath();

    const std::string& Path() const { return path_; }
    std::string StoreFilePath(SystemStore store) const;
    std::string LockFilePath() const;
    std::string KeyFolderPath() const;

    // Creates the folder around the store if needed (any folder, also through a link), and the
    // store's own folder and its key folder (never links; made private again when opened up).
    // False for an empty path.
    bool Ensure() const;

    // Opens (creating it if needed) and takes the store's lock, waiting at most
    // StoreLock::kWaitLimit.
    std::optional<StoreLock> Lock(StoreLock::Mode mode) const;
    // The exclusive lock of a change; the temporary files that writers which died left behind
    // are removed first, since only a writer holding this lock makes them.
    std::optional<StoreLock> LockForChange() const;
    // The lock of a reader that creates nothing: only on an existing lock file, waiting at most
    // waitLimit.
    std::optional<StoreLock> LockExisting(StoreLock::Mode mode,
                                          std::chrono::milliseconds waitLimit) const;
    // Whether no client has written here yet: every writer creates the lock file first.
    bool HasNoLockFile() const;

    enum class ReadOutcome { Read, Missing, Unreadable };
    // One store file, read while the caller holds the lock. A missing file reads as Missing
    // with no certificates.
    ReadOutcome Read(SystemStore store, std::vector<StoreCertificate>& certificates) const;
    // Replaces one store file atomically; the caller holds the exclusive lock.
    bool Write(SystemStore store, const std::vector<StoreCertificate>& certificates) const;

    // The store's certificates under the shared lock; a store without its file gets an empty
    // one, written under the exclusive lock (another process may create it between the two
    // locks; it then is simply read). Nothing when a lock is not granted, the file is damaged
    // or the new file cannot be written.
    std::optional<std::vector<StoreCertificate>> ReadOrCreate(SystemStore store) const;

    // Under the lock of a change: reads the store afresh, lets change edit it, writes it back
    // when change reports an edit and then runs afterWrite, still under the lock. current
    // receives the store as it is afterwards. Whether the store was changed.
    bool Change(
        SystemStore store, const std::function<bool(std::vector<StoreCertificate>&)>& change,
        std::vector<StoreCertificate>& current,
        const std::function<void(const std::vector<StoreCertificate>&)>& afterWrite = {}) const;

  private:
    void SweepTemporaryFiles() const;

    std::string path_;
    std::function<void()> beforeCommit_;
};

}  // namespace velka
