#pragma once

#include <functional>
#include <string>

#include "certstore/CertificateStore.h"
#include "certstore/KeySet.h"
#include "certstore/SecretKeyring.h"
#include "certstore/StoreKey.h"
#include "certstore/StoreLock.h"

namespace velka {

// The user's certificate stores as files in one private folder (0700):
//   MY.store, CA.store, ROOT.store   the certificates of each store, in insertion order (0600)
//   keys/<name>.key                  the private keys, sealed under the store key (0600, folder
//                                    0700)
//   store.key                        the store key, only while no Secret Service keyring answers
//   .lock                            the lock every process of the user takes
// Two clients, or a client and the velkapc-certs tool, may work on the folder at once: every
// change holds the exclusive lock for its whole read-modify-write and replaces files
// atomically, and reading holds the shared lock, so a reader sees the old or the new state and
// a crash loses nothing that was there before. Store handles refer to this object, which must
// outlive them.
class UserCertificateStores final : public CertificateStores {
  public:
    struct Options {
        // Runs inside every atomic replacement, after the new file is complete and before it
        // is renamed into place; tests stop a process there.
        std::function<void()> beforeCommit;
        // Where the store key is kept; the user's Secret Service when not given.
        std::shared_ptr<SecretKeyring> keyring;
    };

    explicit UserCertificateStores(std::string folder, Options options = {});

    // ~/.velkapc/certstore of the current user; empty when there is no home folder.
    static std::string DefaultFolder();

    std::unique_ptr<CertStore> OpenSystemStore(SystemStore store) override;
    std::unique_ptr<CertStore> ImportPfx(std::span<const unsigned char> pfx,
                                         const std::string& password,
                                         PfxImportOptions options) override;
    bool AddNewerToSystemStores(
        const std::map<SystemStore, std::vector<StoreCertificate>>& additions) override;
    std::optional<std::vector<unsigned char>> ExportPfx(const CertStore& store,
                                                        const std::string& password) override;
    KeyState PrivateKeyState(const StoreCertificate& certificate) override;
    std::string StoreKeyNotice() override;

    const std::string& Folder() const { return folder_; }

    // The files of a store folder, for those that only read it (StoreReader).
    static std::string StoreFilePath(const std::string& folder, SystemStore store);
    static std::string LockFilePath(const std::string& folder);
    static std::string KeyFolderPath(const std::string& folder);

    enum class ReadOutcome { Read, Missing, Unreadable };
    // One store file, read while the caller holds the store's lock. A missing file reads as
    // Missing with no certificates.
    static ReadOutcome ReadStoreFile(const std::string& path,
                                     std::vector<StoreCertificate>& certificates);

  private:
    friend class FileCertStore;

    std::string StorePath(SystemStore store) const;
    bool EnsureFolders() const;
    std::optional<StoreLock> Lock(StoreLock::Mode mode) const;
    ReadOutcome ReadStore(SystemStore store, std::vector<StoreCertificate>& certificates) const;
    bool WriteStore(SystemStore store, const std::vector<StoreCertificate>& certificates) const;
    void SweepTemporaryFiles() const;
    // Once per object: seals the key files an older client left unsealed, and moves a key
    // file's key into a keyring that answers now.
    void SealKeysOnce();

    // Under the exclusive lock: reads the store afresh, lets change edit it, writes it back when
    // change reports an edit and then runs afterWrite, still under the lock. current receives
    // the store as it is afterwards.
    bool Change(SystemStore store,
                const std::function<bool(std::vector<StoreCertificate>&)>& change,
                std::vector<StoreCertificate>& current,
                const std::function<void(const std::vector<StoreCertificate>&)>& afterWrite = {});
    bool RemoveCertificate(SystemStore store, std::span<const unsigned char> sha1Thumbprint,
                           std::vector<StoreCertificate>& current);
    // Whether a certificate of any store still names the key, remaining being the new content
    // of the store just changed. Called under the exclusive lock.
    bool KeyStillNamed(const std::string& keyName, SystemStore changed,
                       const std::vector<StoreCertificate>& remaining) const;

    std::string folder_;
    Options options_;
    StoreKey storeKey_;
    KeySet keys_;
    bool sealedOnce_ = false;
};

}  // namespace velka
