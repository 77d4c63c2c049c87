/*
 * Reads the certificate stores and opens private keys for another program without creating
 * anything. Each read takes the shared lock only on a lock file that already exists, and a missing
 * lock file is taken to mean no client has written yet. Each call builds its own StoreKey and
 * KeySet, so the store key is looked up afresh and dropped when the call returns. LookNow gives a
 * cheap metadata snapshot that a caller can compare to decide whether to read again.
 */
#include "certstore/StoreReader.h"

#include <sys/stat.h>

#include "certstore/KeySet.h"
#include "certstore/StoreKey.h"
#include "certstore/StoreLock.h"

namespace velka {

namespace {

// lstat describes a link at the path itself, not its target. A path that cannot be examined gives
// the default File, with exists false and all zeros, so a file that stays missing compares equal
// between looks.
StoreReader::Look::File LookAt(const std::string& path) {
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {};
    }
    return {true,
            static_cast<unsigned long long>(st.st_dev),
            static_cast<unsigned long long>(st.st_ino),
            static_cast<unsigned long long>(st.st_size),
            static_cast<long long>(st.st_ctim.tv_sec),
            static_cast<long long>(st.st_ctim.tv_nsec)};
}

}  // namespace

StoreReader::StoreReader(std::string folder, std::shared_ptr<SecretKeyring> keyring)
    : folder_(std::move(folder)), keyring_(std::move(keyring)) {}

// The look holds one entry per store in kSystemStores order, then the key folder last. Looks
// compare element by element, so that order must not change.
StoreReader::Look StoreReader::LookNow() const {
    Look look;
    for (SystemStore store : kSystemStores) {
        look.files.push_back(LookAt(folder_.StoreFilePath(store)));
    }
    // A key written or removed changes the folder's entries, and so its change time.
    look.files.push_back(LookAt(folder_.KeyFolderPath()));
    return look;
}

std::optional<std::vector<StoreReader::Entry>> StoreReader::Read() const {
    // An empty folder path (no home folder) reads as empty stores, not as a failure.
    if (folder_.Path().empty()) {
        return std::vector<Entry>{};
    }
    std::optional<StoreLock> lock = folder_.LockExisting(StoreLock::Mode::Shared, kWaitLimit);
    if (!lock) {
        // No client has written here yet: whatever is there is read as it is, and a store that
        // does not exist is empty.
        if (folder_.HasNoLockFile()) {
            return ReadFiles();
        }
        return std::nullopt;
    }
    return ReadFiles();
}

std::optional<std::vector<StoreReader::Entry>> StoreReader::ReadFiles() const {
    // The injected keyring is used when one was given; otherwise the user's Secret Service is
    // used.
    StoreKey storeKey(folder_.Path(), keyring_ ? keyring_ : SecretServiceKeyring());
    const KeySet keys(folder_.KeyFolderPath(), storeKey);
    std::vector<Entry> entries;
    for (SystemStore store : kSystemStores) {
        std::vector<StoreCertificate> certificates;
        // A Missing file reads as no certificates. Only Unreadable fails, and then the whole read
        // returns nothing, even if the other stores are sound.
        if (folder_.Read(store, certificates) == StoreFolder::ReadOutcome::Unreadable) {
            return std::nullopt;
        }
        for (StoreCertificate& certificate : certificates) {
            // A certificate without a key name never counts as held.
            const bool held = !certificate.KeyName().empty() && keys.Holds(certificate.KeyName());
            entries.push_back({store, std::move(certificate), held});
        }
    }
    return entries;
}

StoreReader::OpenedKey StoreReader::OpenKey(const std::string& keyName,
                                            OSSL_LIB_CTX* libraryContext) const {
    if (folder_.Path().empty()) {
        return {};
    }
    const std::optional<StoreLock> lock = folder_.LockExisting(StoreLock::Mode::Shared, kWaitLimit);
    if (!lock) {
        // Without a lock file no client has ever written a key here.
        return {folder_.HasNoLockFile() ? KeyOutcome::Missing : KeyOutcome::Busy, nullptr};
    }
    StoreKey storeKey(folder_.Path(), keyring_ ? keyring_ : SecretServiceKeyring());
    const KeySet keys(folder_.KeyFolderPath(), storeKey);
    // A name the key set does not hold gives the default OpenedKey, which is Missing with no key.
    if (!keys.Holds(keyName)) {
        return {};
    }
    std::optional<KeySet::Entry> entry = keys.Load(keyName, libraryContext);
    if (entry) {
        return {KeyOutcome::Opened, std::move(entry->key)};
    }
    // The key file exists but did not load. Where tells whether the store key was absent or the
    // keyring stayed locked. With a key at hand, the file itself did not open under it.
    switch (storeKey.Where()) {
        case StoreKey::Place::LockedKeyring:
            return {KeyOutcome::KeyringLocked, nullptr};
        case StoreKey::Place::None:
            return {KeyOutcome::NoStoreKey, nullptr};
        case StoreKey::Place::Keyring:
        case StoreKey::Place::File:
            break;
    }
    return {KeyOutcome::Unreadable, nullptr};
}

}  // namespace velka
