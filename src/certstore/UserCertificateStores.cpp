#include "certstore/UserCertificateStores.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "certstore/StoreFileFormat.h"
#include "pkcs12/PfxCodec.h"
#include "support/Digest.h"
#include "support/FileBytes.h"
#include "support/ReplaceFile.h"
#include "support/TextEncoding.h"
#include "support/UniqueFd.h"
#include "support/UserProfile.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

constexpr const char* kLockFileName = "/.lock";
constexpr const char* kKeyFolderName = "/keys";

// The password as UTF-8 for OpenSSL; nothing for a text that has no UTF-8 form.
std::optional<std::string> Utf8Password(const std::string& password) {
    return IsUtf8(password) ? std::optional<std::string>(password) : std::nullopt;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Creates a folder only the user may enter, or accepts an existing one. A folder of the store
// itself (own) is never a link and is made private again if someone opened it up; the folder
// around the store is the user's business.
bool EnsureFolder(const std::string& path, bool own) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st = {};
    if ((own ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return false;
    }
    return !own || (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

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

// A system store: a snapshot of its file, and changes that go straight to the file.
class FileCertStore final : public CertStore {
  public:
    FileCertStore(UserCertificateStores& owner, SystemStore store,
                  std::vector<StoreCertificate> certificates)
        : owner_(owner), store_(store), certificates_(std::move(certificates)) {}

    const std::vector<StoreCertificate>& Certificates() const override { return certificates_; }

    bool AddNewer(const StoreCertificate& certificate) override {
        return owner_.Change(
            store_,
            [&](std::vector<StoreCertificate>& list) {
                return AddNewerCertificate(list, certificate);
            },
            certificates_);
    }

    bool Remove(std::span<const unsigned char> sha1Thumbprint) override {
        return owner_.RemoveCertificate(store_, sha1Thumbprint, certificates_);
    }

  private:
    UserCertificateStores& owner_;
    SystemStore store_;
    std::vector<StoreCertificate> certificates_;
};

UserCertificateStores::UserCertificateStores(std::string folder, Options options)
    : folder_(std::move(folder)),
      options_(std::move(options)),
      storeKey_(folder_, options_.keyring ? options_.keyring : SecretServiceKeyring()),
      keys_(KeyFolderPath(folder_), storeKey_) {}

std::string UserCertificateStores::DefaultFolder() {
    const std::string data = UserDataFolder();
    return data.empty() ? std::string() : data + "/certstore";
}

std::unique_ptr<CertStore> UserCertificateStores::OpenSystemStore(SystemStore store) {
    if (!EnsureFolders()) {
        return nullptr;
    }
    SealKeysOnce();
    std::vector<StoreCertificate> certificates;
    {
        const auto lock = Lock(StoreLock::Mode::Shared);
        if (!lock) {
            return nullptr;
        }
        switch (ReadStore(store, certificates)) {
            case ReadOutcome::Read:
                return std::make_unique<FileCertStore>(*this, store, std::move(certificates));
            case ReadOutcome::Unreadable:
                return nullptr;
            case ReadOutcome::Missing:
                break;
        }
    }
    // Another process may create the store between the two locks; it then is simply read.
    const auto lock = Lock(StoreLock::Mode::Exclusive);
    if (!lock) {
        return nullptr;
    }
    const ReadOutcome outcome = ReadStore(store, certificates);
    if (outcome == ReadOutcome::Unreadable ||
        (outcome == ReadOutcome::Missing && !WriteStore(store, certificates))) {
        return nullptr;
    }
    return std::make_unique<FileCertStore>(*this, store, std::move(certificates));
}

std::unique_ptr<CertStore> UserCertificateStores::ImportPfx(std::span<const unsigned char> pfx,
                                                            const std::string& password,
                                                            PfxImportOptions options) {
    std::optional<std::string> utf8 = Utf8Password(password);
    if (!utf8) {
        return nullptr;
    }
    const WipeOnExit wipe(*utf8);
    storeKey_.AskAgain();
    SealKeysOnce();
    std::optional<PfxContents> contents = DecodePfx(pfx, *utf8);
    if (!contents) {
        return nullptr;
    }
    std::vector<StoreCertificate> certificates;
    if (!contents->keyed.empty()) {
        if (!EnsureFolders()) {
            return nullptr;
        }
        const auto lock = Lock(StoreLock::Mode::Exclusive);
        if (!lock) {
            return nullptr;
        }
        SweepTemporaryFiles();
        for (const PfxKeyedCertificate& keyed : contents->keyed) {
            std::string keyName = keys_.Store(keyed.key.get(), options.exportableKeys,
                                              options.overwriteExistingKeys, options_.beforeCommit);
            if (keyName.empty() && options.overwriteExistingKeys && options.retryWithoutOverwrite) {
                keyName = keys_.Store(keyed.key.get(), options.exportableKeys, false,
                                      options_.beforeCommit);
            }
            if (keyName.empty()) {
                return nullptr;
            }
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
    if (!EnsureFolders()) {
        return false;
    }
    std::map<SystemStore, std::vector<StoreCertificate>> current;
    {
        const auto lock = Lock(StoreLock::Mode::Exclusive);
        if (!lock) {
            return false;
        }
        SweepTemporaryFiles();
        for (const auto& [store, certificates] : additions) {
            std::vector<StoreCertificate>& held = current[store];
            if (ReadStore(store, held) == ReadOutcome::Unreadable) {
                return false;
            }
            if (AddNewerCertificates(held, certificates) > 0 && !WriteStore(store, held)) {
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
        const auto lock = Lock(StoreLock::Mode::Shared);
        if (!lock) {
            return std::nullopt;
        }
        for (const StoreCertificate& held : store.Certificates()) {
            std::optional<KeySet::Entry> key = keys_.Load(held.KeyName());
            X509Ptr certificate = held.Decode();
            if (!key || !key->exportable || !certificate) {
                return std::nullopt;
            }
            entries.push_back({certificate.get(), key->key.get()});
            certificates.push_back(std::move(certificate));
            keys.push_back(std::move(key->key));
        }
    }
    return EncodePfx(entries, *utf8);
}

CertificateStores::KeyState UserCertificateStores::PrivateKeyState(
    const StoreCertificate& certificate) {
    if (certificate.KeyName().empty()) {
        return {};
    }
    const auto lock = Lock(StoreLock::Mode::Shared);
    if (!lock) {
        return {};
    }
    const std::optional<KeySet::Entry> key = keys_.Load(certificate.KeyName());
    return {key.has_value(), key && key->exportable};
}

std::string UserCertificateStores::StoreKeyNotice() {
    if (folder_.empty()) {
        return {};
    }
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
    if (sealedOnce_ || folder_.empty()) {
        return;
    }
    sealedOnce_ = true;
    if (!keys_.NeedsSealing()) {
        return;
    }
    const auto lock = Lock(StoreLock::Mode::Exclusive);
    if (lock) {
        SweepTemporaryFiles();
        keys_.SealAll(options_.beforeCommit);
    }
}

std::string UserCertificateStores::StoreFilePath(const std::string& folder, SystemStore store) {
    return folder + "/" + std::string(SystemStoreName(store)) + ".store";
}

std::string UserCertificateStores::LockFilePath(const std::string& folder) {
    return folder + kLockFileName;
}

std::string UserCertificateStores::KeyFolderPath(const std::string& folder) {
    return folder + kKeyFolderName;
}

std::string UserCertificateStores::StorePath(SystemStore store) const {
    return StoreFilePath(folder_, store);
}

bool UserCertificateStores::EnsureFolders() const {
    if (folder_.empty()) {
        return false;
    }
    const std::string parent = ParentOf(folder_);
    return (parent.empty() || EnsureFolder(parent, false)) && EnsureFolder(folder_, true) &&
           EnsureFolder(keys_.Folder(), true);
}

std::optional<StoreLock> UserCertificateStores::Lock(StoreLock::Mode mode) const {
    return StoreLock::Acquire(LockFilePath(folder_), mode);
}

UserCertificateStores::ReadOutcome UserCertificateStores::ReadStore(
    SystemStore store, std::vector<StoreCertificate>& certificates) const {
    return ReadStoreFile(StorePath(store), certificates);
}

UserCertificateStores::ReadOutcome UserCertificateStores::ReadStoreFile(
    const std::string& path, std::vector<StoreCertificate>& certificates) {
    // Only writers holding the exclusive lock create or replace the file, and the caller holds
    // the lock, so the file cannot appear or vanish between these two steps.
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        certificates.clear();
        return ReadOutcome::Missing;
    }
    const std::optional<std::vector<unsigned char>> bytes = ReadWholeFile(path);
    if (!bytes || !S_ISREG(st.st_mode)) {
        return ReadOutcome::Unreadable;
    }
    std::optional<std::vector<StoreCertificate>> parsed = ParseStoreFile(*bytes);
    if (!parsed) {
        return ReadOutcome::Unreadable;
    }
    certificates = std::move(*parsed);
    return ReadOutcome::Read;
}

bool UserCertificateStores::WriteStore(SystemStore store,
                                       const std::vector<StoreCertificate>& certificates) const {
    return ReplaceFileAtomically(StorePath(store), SerializeStoreFile(certificates),
                                 options_.beforeCommit);
}

void UserCertificateStores::SweepTemporaryFiles() const {
    // Only a writer holding the exclusive lock calls this, so every temporary file found was
    // left by a process that died before renaming it.
    SweepFolder(folder_);
    SweepFolder(keys_.Folder());
}

bool UserCertificateStores::Change(
    SystemStore store, const std::function<bool(std::vector<StoreCertificate>&)>& change,
    std::vector<StoreCertificate>& current,
    const std::function<void(const std::vector<StoreCertificate>&)>& afterWrite) {
    const auto lock = Lock(StoreLock::Mode::Exclusive);
    if (!lock) {
        return false;
    }
    SweepTemporaryFiles();
    std::vector<StoreCertificate> certificates;
    if (ReadStore(store, certificates) == ReadOutcome::Unreadable) {
        return false;
    }
    const bool changed = change(certificates);
    if (changed && !WriteStore(store, certificates)) {
        return false;
    }
    if (changed && afterWrite) {
        afterWrite(certificates);
    }
    current = std::move(certificates);
    return changed;
}

bool UserCertificateStores::RemoveCertificate(SystemStore store,
                                              std::span<const unsigned char> sha1Thumbprint,
                                              std::vector<StoreCertificate>& current) {
    std::string keyName;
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
    const auto removeUnusedKey = [&](const std::vector<StoreCertificate>& remaining) {
        if (!keyName.empty() && !KeyStillNamed(keyName, store, remaining)) {
            keys_.Remove(keyName);
        }
    };
    return Change(store, removeEntry, current, removeUnusedKey);
}

bool UserCertificateStores::KeyStillNamed(const std::string& keyName, SystemStore changed,
                                          const std::vector<StoreCertificate>& remaining) const {
    const auto names = [&](const std::vector<StoreCertificate>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const StoreCertificate& c) { return c.KeyName() == keyName; });
    };
    for (SystemStore other : kSystemStores) {
        std::vector<StoreCertificate> held;
        if (other == changed) {
            held = remaining;
        } else if (ReadStore(other, held) == ReadOutcome::Unreadable) {
            return true;  // losing a key is worse than keeping one that may be unused
        }
        if (names(held)) {
            return true;
        }
    }
    return false;
}

}  // namespace velka
