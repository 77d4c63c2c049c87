#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "certstore/StoreKey.h"
#include "support/OpenSslPtr.h"

namespace velka {

// The user's private keys: one file per key (0600) in a folder only the user may enter (0700),
// each PKCS#8 with a flag that says whether the key may be exported, sealed under the store key
// (AES-256-GCM, the key's name as associated data), so that a copied disk or a backup of the
// home folder carries no readable key. A key is named after its public key, so the same key
// always lands in the same file. Changes are written atomically; the caller holds the store's
// exclusive lock for them. A file that cannot be opened (store key lost, file damaged) reads as
// no key.
class KeySet {
  public:
    KeySet(std::string folder, StoreKey& storeKey)
        : folder_(std::move(folder)), storeKey_(&storeKey) {}

    const std::string& Folder() const { return folder_; }

    // SHA-256 of the public key, in lower-case hex. Empty when the key cannot be encoded.
    static std::string NameOf(EVP_PKEY* key);

    // Writes the key under its name and returns the name; empty on failure. A key already
    // held under that name is rewritten only when overwrite is set.
    std::string Store(EVP_PKEY* key, bool exportable, bool overwrite,
                      const std::function<void()>& beforeRename = {});

    struct Entry {
        EvpPkeyPtr key;
        bool exportable = false;
    };
    // Nothing when there is no such key or its file is damaged. libraryContext: the OpenSSL
    // library context the key is decoded in (the default one when null).
    std::optional<Entry> Load(const std::string& name,
                              OSSL_LIB_CTX* libraryContext = nullptr) const;

    bool Holds(const std::string& name) const;
    bool Remove(const std::string& name);

    // Whether a key file is still unsealed (written by an older client), or the store key
    // lives in a file that a keyring may take now.
    bool NeedsSealing() const;
    // Seals those files under the store key (resealing those of a replaced key file's key),
    // each atomically; false when one could not be.
    bool SealAll(const std::function<void()>& beforeRename = {});

  private:
    // The flag and the PKCS#8 DER of a key file, and whether the sealing key opened it.
    std::optional<std::vector<unsigned char>> Open(const std::string& name,
                                                   bool* underSealingKey = nullptr) const;
    bool WriteSealed(const std::string& name, const std::vector<unsigned char>& plain,
                     const std::function<void()>& beforeRename);
    std::vector<std::string> Names() const;

    // Empty for a name that is not one this class gives out, so that a damaged store file can
    // never point outside the folder.
    std::string PathOf(const std::string& name) const;

    std::string folder_;
    StoreKey* storeKey_;
};

}  // namespace velka
