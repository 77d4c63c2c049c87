#pragma once

#include <functional>
#include <string>

#include "certstore/CertificateStore.h"
#include "certstore/KeySet.h"
#include "certstore/SecretKeyring.h"
#include "certstore/StoreFolder.h"
#include "certstore/StoreKey.h"

namespace velka {

// The user's certificate stores "MY", "CA" and "ROOT" and their key set, kept in a store folder
// (StoreFolder: the files, the lock). This class says what the operations mean: an import puts
// the keys into the key set and hands the certificates back in a memory store, an add keeps the
// newer copy, a removal deletes a private key that no certificate names any more, an export
// needs an exportable key for every certificate, and keys that an older client left unsealed
// are sealed once. Two clients, or a client and the velkapc-certs tool, may work on the folder
// at once: every change holds the exclusive lock for its whole read-modify-write, and reading
// holds the shared lock, so a reader sees the old or the new state and a crash loses nothing
// that was there before. Store handles refer to this object, which must outlive them.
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

    const std::string& Folder() const { return folder_.Path(); }

  private:
    friend class FileCertStore;

    // Once per object: seals the key files an older client left unsealed, and moves a key
    // file's key into a keyring that answers now.
    void SealKeysOnce();

    bool RemoveCertificate(SystemStore store, std::span<const unsigned char> sha1Thumbprint,
                           std::vector<StoreCertificate>& current);
    // Whether a certificate of any store still names the key, remaining being the new content
    // of the store just changed. Called under the exclusive lock.
    bool KeyStillNamed(const std::string& keyName, SystemStore changed,
                       const std::vector<StoreCertificate>& remaining) const;

    Options options_;
    StoreFolder folder_;
    StoreKey storeKey_;
    KeySet keys_;
    bool sealedOnce_ = false;
};

}  // namespace velka
