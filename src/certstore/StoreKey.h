#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certstore/SecretKeyring.h"

namespace velka {

// The key that seals the private keys of one store folder: 32 random bytes, kept in the user's
// Secret Service keyring, or only where no Secret Service answers at all in a file of the store
// folder readable by the user only ("store.key"). The first time a keyring answers, a key from
// that file moves into it. A keyring that stays locked gives no key: nothing is created or
// moved then, and a key file stays the key until the keyring opens. Found once per object (a locked
// keyring's refusal until AskAgain) and wiped with it.
class StoreKey {
  public:
    StoreKey(std::string storeFolder, std::shared_ptr<SecretKeyring> keyring);
    ~StoreKey();
    StoreKey(const StoreKey&) = delete;
    StoreKey& operator=(const StoreKey&) = delete;

    // The key that seals; null when there is none. With mayChange (the caller holds the store's
    // exclusive lock) a missing key is created and a key file moves into the keyring.
    const std::vector<unsigned char>* Sealing(bool mayChange);

    // Every key that may open a sealed key file: the sealing key first, then a key file's key
    // that differs from the keyring's (written while no keyring answered).
    std::vector<const std::vector<unsigned char>*> Opening();

    // A key file left beside a keyring key that differs from it; its key files are resealed
    // under the keyring key and the file is then dropped (DropFileKey).
    bool HasStaleFileKey();
    void DropFileKey();

    enum class Place { None, Keyring, File, LockedKeyring };
    // Where the sealing key lives, or would be created now; LockedKeyring when the keyring
    // stayed locked.
    Place Where();

    // Forgets a locked keyring's refusal, so that the next use asks it to unlock again: called
    // once per operation, so that one operation prompts at most once.
    void AskAgain();

    std::string FilePath() const;

  private:
    void Find(bool mayChange);
    std::optional<std::vector<unsigned char>> ReadFileKey() const;
    bool WriteFileKey(const std::vector<unsigned char>& key) const;
    void TakeIntoKeyring(const std::vector<unsigned char>& key, bool fromFile);

    std::string folder_;
    std::shared_ptr<SecretKeyring> keyring_;
    bool searched_ = false;
    bool searchedForChange_ = false;
    bool keyringUnavailable_ = false;
    bool keyringDeclined_ = false;
    Place place_ = Place::None;
    std::vector<unsigned char> sealing_;
    std::vector<unsigned char> staleFileKey_;
};

}  // namespace velka
