/*
 * Keeps the user's MY, CA and ROOT stores in a StoreFolder and their private keys in a KeySet
 * sealed by one StoreKey, all under the folder's one lock. OpenSystemStore hands out a
 * FileCertStore snapshot. Its AddNewer and Remove go through StoreFolder::Change, which rereads
 * the file under the exclusive lock and refreshes the snapshot. ImportPfx stores keys under the
 * exclusive lock but returns its certificates only in a memory store. Export and key-state queries
 * load keys under the shared lock. Keys that need sealing are sealed at most once per object, on
 * the first open or import.
 */
#include "certstore/UserCertificateStores.h"

#include <algorithm>

#include "pkcs12/PfxCodec.h"
#include "support/Digest.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

// The password as UTF-8 for OpenSSL; nothing for a text that has no UTF-8 form.
std::optional<std::string> Utf8Password(const std::string& password) {
    // A password that is not valid UTF-8 gives nothing, and every caller then fails without
    // touching the store.
    return IsUtf8(password) ? std::optional<std::string>(password) : std::nullopt;
}

}  // namespace

// A system store: a snapshot of its file, and changes that go straight to the file.
class FileCertStore final : public CertStore {
  public:
    // owner_ is a reference, so a FileCertStore must not outlive the UserCertificateStores that
    // made it.
    FileCertStore(UserCertificateStores& owner, SystemStore store,
                  std::vector<StoreCertificate> certificates)
        : owner_(owner), store_(store), certificates_(std::move(certificates)) {}

    const std::vector<StoreCertificate>& Certificates() const override { return certificates_; }

    // AddNewerCertificate's result tells Change whether to write. certificates_ receives the file
    // as it is afterwards, so even a call that adds nothing picks up changes made by other
    // processes.
    bool AddNewer(const StoreCertificate& certificate) override {
        return owner_.folder_.Change(
            store_,
            [&](std::vector<StoreCertificate>& list) {
                return AddNewerCertificate(list, certificate);
            },
            certificates_);
    }

    // Removal goes through the owner because dropping a certificate may also drop a key that no
    // store names any more.
    bool Remove(std::span<const unsigned char> sha1Thumbprint) override {
        return owner_.RemoveCertificate(store_, sha1Thumbprint, certificates_);
    }

  private:
    UserCertificateStores& owner_;
    SystemStore store_;
    std::vector<StoreCertificate> certificates_;
};

// folder_ uses options_.beforeCommit and storeKey_ uses options_.keyring, and keys_ takes
// storeKey_ by reference. These members are built in declaration order, so options_ and storeKey_
// must be declared before the members that use them.
UserCertificateStores::UserCertificateStores(std::string folder, Options options)
    : options_(std::move(options)),
      folder_(std::move(folder), options_.beforeCommit),
      storeKey_(folder_.Path(), options_.keyring ? options_.keyring : SecretServiceKeyring()),
      keys_(folder_.KeyFolderPath(), storeKey_) {}

std::unique_ptr<CertStore> UserCertificateStores::OpenSystemStore(SystemStore store) {
    // The folder must exist first: the lock file that sealing and ReadOrCreate take lives inside
    // it.
    if (!folder_.Ensure()) {
        return nullptr;
    }
    // A sealing pass whose lock is not granted does not stop the store from opening.
    SealKeysOnce();
    std::optional<std::vector<StoreCertificate>> certificates = folder_.ReadOrCreate(store);
    if (!certificates) {
        return nullptr;
    }
    return std::make_unique<FileCertStore>(*this, store, std::move(*certificates));
}

std::unique_ptr<CertStore> UserCertificateStores::ImportPfx(std::span<const unsigned char> pfx,
                                                            const std::string& password,
                                                            PfxImportOptions options) {
    std::optional<std::string> utf8 = Utf8Password(password);
    if (!utf8) {
        return nullptr;
    }
    const WipeOnExit wipe(*utf8);
    // Clears an earlier refusal, so this import may prompt once more to unlock a locked keyring.
    storeKey_.AskAgain();
    SealKeysOnce();
    std::optional<PfxContents> contents = DecodePfx(pfx, *utf8);
    if (!contents) {
        return nullptr;
    }
    std::vector<StoreCertificate> certificates;
    // Only private keys need the folder and the exclusive lock; a PFX with certificates only
    // touches no file.
    if (!contents->keyed.empty()) {
        if (!folder_.Ensure()) {
            return nullptr;
        }
        const auto lock = folder_.LockForChange();
        if (!lock) {
            return nullptr;
        }
        for (const PfxKeyedCertificate& keyed : contents->keyed) {
            // Store returns an empty name on failure. With overwrite requested and
            // retryWithoutOverwrite set, one more attempt is made without overwriting.
            std::string keyName = keys_.Store(keyed.key.get(), options.exportableKeys,
                                              options.overwriteExistingKeys, options_.beforeCommit);
            if (keyName.empty() && options.overwriteExistingKeys && options.retryWithoutOverwrite) {
                keyName = keys_.Store(keyed.key.get(), options.exportableKeys, false,
                                      options_.beforeCommit);
            }
            if (keyName.empty()) {
                // One failed key ends the import. Keys stored earlier in this loop stay in the key
                // set.
                return nullptr;
            }
            // Certificates with keys come first, in the PFX's order, then the others without a key
            // name.
            certificates.emplace_back(CertDer(keyed.certificate.get()), std::move(keyName));
        }
    }
    for (const X509Ptr& other : contents->others) {
        certificates.emplace_back(CertDer(other.get()));
    }
    return OpenMemoryStore(std::move(certificates));
}

bool UserCertificateStores::AddNewerToSystemStores(
    const std::map<SystemStore, std::vector<StoreCertificate>>& additions) {
    if (!folder_.Ensure()) {
        return false;
    }
    std::map<SystemStore, std::vector<StoreCertificate>> current;
    {
        // One exclusive lock covers every store, so a reader under the shared lock sees either
        // none of these writes or every one that succeeded.
        const auto lock = folder_.LockForChange();
        if (!lock) {
            return false;
        }
        for (const auto& [store, certificates] : additions) {
            std::vector<StoreCertificate>& held = current[store];
            // A missing file reads as empty and is created by Write if something is added. An
            // unreadable store ends the call, and stores written earlier in the loop keep their
            // additions.
            if (folder_.Read(store, held) == StoreFolder::ReadOutcome::Unreadable) {
                return false;
            }
            // The file is written only when at least one certificate was added, so an unchanged
            // store is not rewritten.
            if (AddNewerCertificates(held, certificates) > 0 && !folder_.Write(store, held)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<std::vector<unsigned char>> UserCertificateStores::ExportPfx(
    const CertStore& store, const std::string& password) {
    std::optional<std::string> utf8 = Utf8Password(password);
    if (!utf8) {
        return std::nullopt;
    }
    const WipeOnExit wipe(*utf8);
    storeKey_.AskAgain();
    std::vector<X509Ptr> certificates;
    std::vector<EvpPkeyPtr> keys;
    std::vector<KeyedCertificate> entries;
    {
        const auto lock = folder_.Lock(StoreLock::Mode::Shared);
        if (!lock) {
            return std::nullopt;
        }
        // Every certificate must have a loadable, exportable key, or nothing is exported. An empty
        // store passes an empty list to EncodePfx.
        for (const StoreCertificate& held : store.Certificates()) {
            std::optional<KeySet::Entry> key = keys_.Load(held.KeyName());
            X509Ptr certificate = held.Decode();
            if (!key || !key->exportable || !certificate) {
                return std::nullopt;
            }
            // entries holds raw pointers. The owning pointers moved into certificates and keys
            // keep those objects alive until EncodePfx returns, and moving them does not change
            // the addresses.
            entries.push_back({certificate.get(), key->key.get()});
            certificates.push_back(std::move(certificate));
            keys.push_back(std::move(key->key));
        }
    }
    return EncodePfx(entries, *utf8);
}

CertificateStores::KeyState UserCertificateStores::PrivateKeyState(
    const StoreCertificate& certificate) {
    // Without a key name, or when the shared lock is not granted, the result is the default
    // KeyState.
    if (certificate.KeyName().empty()) {
        return {};
    }
    const auto lock = folder_.Lock(StoreLock::Mode::Shared);
    if (!lock) {
        return {};
    }
    const std::optional<KeySet::Entry> key = keys_.Load(certificate.KeyName());
    // A key counts as exportable only when it also loaded.
    return {key.has_value(), key && key->exportable};
}

std::string UserCertificateStores::StoreKeyNotice() {
    if (folder_.Path().empty()) {
        return {};
    }
    // Text is produced only for a locked keyring or a key kept in the file; Keyring and None give
    // an empty notice.
    const StoreKey::Place place = storeKey_.Where();
    if (place == StoreKey::Place::LockedKeyring) {
        return "The Secret Service keyring stays locked (its unlock prompt was declined or "
               "dismissed): the private keys cannot be used until it is unlocked.";
    }
    if (place != StoreKey::Place::File) {
        return {};
    }
    return "No Secret Service keyring answers: the private keys are sealed with the key in " +
           storeKey_.FilePath() +
           " (readable by you only); it moves into the keyring once one "
           "answers.";
}

void UserCertificateStores::SealKeysOnce() {
    if (sealedOnce_ || folder_.Path().empty()) {
        return;
    }
    // The flag is set before the lock is tried, so a lock that is not granted is not retried by
    // this object.
    sealedOnce_ = true;
    // The check runs without a lock. SealAll then runs under the exclusive lock, with the same
    // commit hook as store writes.
    if (!keys_.NeedsSealing()) {
        return;
    }
    const auto lock = folder_.LockForChange();
    if (lock) {
        keys_.SealAll(options_.beforeCommit);
    }
}

bool UserCertificateStores::RemoveCertificate(SystemStore store,
                                              std::span<const unsigned char> sha1Thumbprint,
                                              std::vector<StoreCertificate>& current) {
    std::string keyName;
    // Only the first certificate with a matching thumbprint is removed. Its key name is captured
    // for removeUnusedKey, which Change runs after the write, still under the lock.
    const auto removeEntry = [&](std::vector<StoreCertificate>& certificates) {
        const auto found = std::find_if(
            certificates.begin(), certificates.end(), [&](const StoreCertificate& held) {
                return std::ranges::equal(held.Sha1Thumbprint(), sha1Thumbprint);
            });
        if (found == certificates.end()) {
            return false;
        }
        keyName = found->KeyName();
        certificates.erase(found);
        return true;
    };
    // The key goes only when no store names it. For example, with key K named in MY and CA,
    // removing the MY entry keeps K because CA still names it.
    const auto removeUnusedKey = [&](const std::vector<StoreCertificate>& remaining) {
        if (!keyName.empty() && !KeyStillNamed(keyName, store, remaining)) {
            keys_.Remove(keyName);
        }
    };
    return folder_.Change(store, removeEntry, current, removeUnusedKey);
}

bool UserCertificateStores::KeyStillNamed(const std::string& keyName, SystemStore changed,
                                          const std::vector<StoreCertificate>& remaining) const {
    const auto names = [&](const std::vector<StoreCertificate>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const StoreCertificate& c) { return c.KeyName() == keyName; });
    };
    for (SystemStore other : kSystemStores) {
        std::vector<StoreCertificate> held;
        // The changed store is checked in its new contents, not reread, since the file just
        // written holds the same list.
        if (other == changed) {
            held = remaining;
        } else if (folder_.Read(other, held) == StoreFolder::ReadOutcome::Unreadable) {
            return true;  // losing a key is worse than keeping one that may be unused
        }
        if (names(held)) {
            return true;
        }
    }
    return false;
}

}  // namespace velka
