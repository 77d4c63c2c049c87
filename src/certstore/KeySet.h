#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/OpenSslPtr.h"

namespace velka {

// The user's private keys: one file per key (0600) in a folder only the user may enter (0700),
// unencrypted PKCS#8 behind a flag that says whether the key may be exported. A key is named
// after its public key, so the same key always lands in the same file. Changes are written
// atomically; the caller holds the store's exclusive lock for them.
class KeySet {
  public:
    explicit KeySet(std::string folder) : folder_(std::move(folder)) {}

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
    // Nothing when there is no such key or its file is damaged.
    std::optional<Entry> Load(const std::string& name) const;

    bool Holds(const std::string& name) const;
    bool Remove(const std::string& name);

  private:
    // Empty for a name that is not one this class gives out, so that a damaged store file can
    // never point outside the folder.
    std::string PathOf(const std::string& name) const;

    std::string folder_;
};

}  // namespace velka
