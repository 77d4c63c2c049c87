#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certstore/CertificateStore.h"
#include "certstore/SecretKeyring.h"
#include "certstore/StoreFolder.h"
#include "support/OpenSslPtr.h"

namespace velka {

// The user's certificate stores as another program of the user sees them: read, never changed.
// It creates no folder, no store file, no lock file and no store key, and moves nothing into a
// keyring; the files are read under the store's shared lock, as the client reads them, and a
// private key opens through the store key exactly as the client opens it.
class StoreReader {
  public:
    // folder: a store folder as UserCertificateStores keeps it. keyring: where the store key
    // lives; the user's Secret Service when not given.
    explicit StoreReader(std::string folder, std::shared_ptr<SecretKeyring> keyring = nullptr);

    // How long a read waits for a change under way in the client: shorter than the client's own
    // wait, since the reader runs in another program's thread, which may be its window's.
    static constexpr std::chrono::milliseconds kWaitLimit{2000};

    const std::string& Folder() const { return folder_.Path(); }

    // What the store's files are now (identity, size and change time of each store file and of
    // the key folder): two equal looks mean nothing was added, replaced or removed in between.
    struct Look {
        struct File {
            bool exists = false;
            unsigned long long device = 0, inode = 0, size = 0;
            long long seconds = 0, nanoseconds = 0;
            bool operator==(const File&) const = default;
        };
        std::vector<File> files;
        bool operator==(const Look&) const = default;
    };
    Look LookNow() const;

    // Every certificate of "MY", "CA" and "ROOT" with its key name, and whether the key set holds
    // that key. A store without its file is empty. Nothing when the lock is not granted in time
    // or a store file is damaged.
    struct Entry {
        SystemStore store;
        StoreCertificate certificate;
        bool keyHeld = false;
    };
    std::optional<std::vector<Entry>> Read() const;

    // Opens one private key; each call finds the store key afresh, so a keyring locked since
    // refuses, and nothing of the store key stays in memory after the call. libraryContext: the
    // OpenSSL library context the key is decoded in (the default one when null).
    enum class KeyOutcome {
        Opened,
        Missing,        // the key set holds no key of that name (any more)
        KeyringLocked,  // the keyring stays locked: its unlock prompt was declined or dismissed
        NoStoreKey,     // no keyring holds the store key and there is no key file either
        Unreadable,     // the key file does not open under the store key (damaged, other key)
        Busy,           // the store's lock was not granted in time
    };
    struct OpenedKey {
        KeyOutcome outcome = KeyOutcome::Missing;
        EvpPkeyPtr key;
    };
    OpenedKey OpenKey(const std::string& keyName, OSSL_LIB_CTX* libraryContext = nullptr) const;

  private:
    // The store files and which keys the key set holds, under the lock the caller holds.
    std::optional<std::vector<Entry>> ReadFiles() const;

    StoreFolder folder_;
    std::shared_ptr<SecretKeyring> keyring_;
};

}  // namespace velka
