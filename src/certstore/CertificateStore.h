#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certstore/StoreCertificate.h"

namespace velka {

// The current user's certificate stores.
enum class SystemStore { My, Ca, Root };

inline constexpr std::array kSystemStores{SystemStore::My, SystemStore::Ca, SystemStore::Root};

// "MY", "CA" or "ROOT".
std::string_view SystemStoreName(SystemStore store);

// An open store: a system store of the user, or a temporary one in memory.
class CertStore {
  public:
    virtual ~CertStore() = default;

    // The certificates in the order they were added, as read when the store was opened plus
    // this handle's own changes.
    virtual const std::vector<StoreCertificate>& Certificates() const = 0;

    // Adds with the rule of AddNewerCertificate. A system store writes the change at once;
    // false when nothing was added or the change could not be written.
    virtual bool AddNewer(const StoreCertificate& certificate) = 0;

    // Removes the certificate with this SHA-1 thumbprint (20 bytes). A private key that no
    // certificate of the user's stores names any more is deleted with it. False when there is
    // no such certificate or the change could not be written.
    virtual bool Remove(std::span<const unsigned char> sha1Thumbprint) = 0;
};

// A temporary store that lives in memory only.
std::unique_ptr<CertStore> OpenMemoryStore(std::vector<StoreCertificate> certificates = {});

struct PfxImportOptions {
    // Replace a private key the key set already holds under the same name.
    bool overwriteExistingKeys = false;
    // Mark the imported private keys as exportable.
    bool exportableKeys = false;
    // When replacing the key fails, keep the held one instead: the second attempt of an import,
    // made without decoding the file again.
    bool retryWithoutOverwrite = false;
};

// The user's certificate stores "MY", "CA" and "ROOT" and the key set that holds their private
// keys. The client uses exactly one implementation (UserCertificateStores); the interface lets
// tests run the store operations against it in a temporary home folder.
class CertificateStores {
  public:
    virtual ~CertificateStores() = default;

    // Opens a system store, creating it empty when there is none. Null when the store cannot
    // be read or created.
    virtual std::unique_ptr<CertStore> OpenSystemStore(SystemStore store) = 0;

    // Opens PKCS#12 bytes with the password: a temporary store of their certificates, whose
    // private keys have gone to the key set. Null for a wrong password or unreadable bytes.
    virtual std::unique_ptr<CertStore> ImportPfx(std::span<const unsigned char> pfx,
                                                 const std::string& password,
                                                 PfxImportOptions options) = 0;

    // Adds certificates to system stores with the rule of AddNewerCertificate, all in one change:
    // one exclusive lock, and each store concerned read once and written once. False when a
    // store could not be read or written; stores written before that keep their additions.
    virtual bool AddNewerToSystemStores(
        const std::map<SystemStore, std::vector<StoreCertificate>>& additions) = 0;

    // Every certificate of the store with its private key, as DER PKCS#12 bytes protected by
    // the password. Nothing when a certificate has no private key or its key is not exportable.
    virtual std::optional<std::vector<unsigned char>> ExportPfx(const CertStore& store,
                                                                const std::string& password) = 0;

    // Whether the key set holds the private key the certificate names, and whether it may
    // leave the store.
    struct KeyState {
        bool held = false;
        bool exportable = false;
    };
    virtual KeyState PrivateKeyState(const StoreCertificate& certificate) = 0;

    // A sentence for the user when the private keys are not protected as usual (no keyring
    // answers) or cannot be used (the keyring stays locked); empty otherwise.
    virtual std::string StoreKeyNotice() { return {}; }
};

}  // namespace velka
