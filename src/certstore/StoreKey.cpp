#include "certstore/StoreKey.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <mutex>

#include "certstore/KeySealing.h"
#include "support/ByteText.h"
#include "support/ExecutablePath.h"
#include "support/FileBytes.h"
#include "support/Logger.h"
#include "support/ReplaceFile.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

constexpr const char* kKeyFileName = "/store.key";

void Wipe(std::vector<unsigned char>& bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

std::optional<std::vector<unsigned char>> NewKey() {
    std::vector<unsigned char> key(kStoreKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return std::nullopt;
    }
    return key;
}

// The keyring keeps text: the key in Base64.
std::optional<std::vector<unsigned char>> KeyFromText(const std::string& text) {
    std::optional<std::vector<unsigned char>> key = Base64Decode(text);
    if (key && key->size() != kStoreKeySize) {
        Wipe(*key);
        return std::nullopt;
    }
    return key;
}

void AnnounceKeyFile(const std::string& path) {
    static std::once_flag once;
    std::call_once(once, [&] {
        Logger::Write("沒有 Secret Service 金鑰圈回應，憑證存放區的金鑰改存於檔案 " +
                          Utf8OrLatin1(path) + " (僅使用者可讀)",
                      LogLevel::Warn);
    });
}

// Why a request found no store key although a keyring answered.
void AnnounceKeyringRefusal(const std::string& reason, const std::string& folder) {
    Logger::Write(reason + ": " + Utf8OrLatin1(folder), LogLevel::Warn);
}

}  // namespace

StoreKey::StoreKey(std::string storeFolder, std::shared_ptr<SecretKeyring> keyring)
    : folder_(std::move(storeFolder)), keyring_(std::move(keyring)) {}

StoreKey::~StoreKey() {
    Wipe(sealing_);
    Wipe(staleFileKey_);
}

const std::vector<unsigned char>* StoreKey::Sealing(bool mayChange) {
    Find(mayChange);
    return sealing_.empty() ? nullptr : &sealing_;
}

std::vector<const std::vector<unsigned char>*> StoreKey::Opening() {
    Find(false);
    std::vector<const std::vector<unsigned char>*> keys;
    if (!sealing_.empty()) {
        keys.push_back(&sealing_);
    }
    if (!staleFileKey_.empty()) {
        keys.push_back(&staleFileKey_);
    }
    return keys;
}

bool StoreKey::HasStaleFileKey() {
    Find(false);
    return !staleFileKey_.empty();
}

void StoreKey::DropFileKey() {
    if (::unlink(FilePath().c_str()) == 0 || errno == ENOENT) {
        Wipe(staleFileKey_);
    }
}

StoreKey::Place StoreKey::Where() {
    Find(false);
    if (place_ == Place::None && keyringUnavailable_) {
        return Place::File;
    }
    if (place_ == Place::None && keyringDeclined_) {
        return Place::LockedKeyring;
    }
    return place_;
}

void StoreKey::AskAgain() {
    if (keyringDeclined_) {
        searched_ = false;
        keyringDeclined_ = false;
    }
}

std::string StoreKey::FilePath() const {
    return folder_ + kKeyFileName;
}

void StoreKey::Find(bool mayChange) {
    if (searched_ && (searchedForChange_ || !mayChange)) {
        return;
    }
    // A search without the right to change found what is there; one with it may still create
    // a key or move the file's key into the keyring, unless the keyring holds it already or
    // stayed locked (it is asked once per operation).
    if (searched_ && (place_ == Place::Keyring || keyringDeclined_)) {
        searchedForChange_ = true;
        return;
    }
    Wipe(sealing_);
    Wipe(staleFileKey_);
    searched_ = true;
    searchedForChange_ = mayChange;
    keyringUnavailable_ = false;
    keyringDeclined_ = false;
    place_ = Place::None;

    std::string text;
    const WipeOnExit wipeText(text);
    const SecretKeyring::Answer answer = keyring_->Lookup(folder_, text);
    std::optional<std::vector<unsigned char>> fileKey = ReadFileKey();
    std::vector<unsigned char> fileKeyBytes = fileKey.value_or(std::vector<unsigned char>{});
    const WipeOnExit wipeFileKey(fileKeyBytes);
    if (fileKey) {
        Wipe(*fileKey);
    }

    switch (answer) {
        case SecretKeyring::Answer::Found: {
            std::optional<std::vector<unsigned char>> keyringKey = KeyFromText(text);
            if (!keyringKey) {
                // A secret we cannot read is never overwritten: it may be the only way to the
                // keys.
                return;
            }
            sealing_ = std::move(*keyringKey);
            place_ = Place::Keyring;
            if (!fileKeyBytes.empty()) {
                if (fileKeyBytes != sealing_) {
                    staleFileKey_ = fileKeyBytes;
                } else if (mayChange) {
                    ::unlink(FilePath().c_str());
                }
            }
            return;
        }
        case SecretKeyring::Answer::Declined:
            // The key is in there: neither a new key nor the file stands in for it.
            keyringDeclined_ = true;
            AnnounceKeyringRefusal(
                "Secret Service 金鑰圈仍鎖定 (解鎖提示被拒絕、關閉或無法顯示)，"
                "無法取得憑證存放區的金鑰",
                folder_);
            return;
        case SecretKeyring::Answer::NotFound:
            if (!mayChange) {
                if (!fileKeyBytes.empty()) {
                    sealing_ = fileKeyBytes;
                    place_ = Place::File;
                }
                return;
            }
            if (!fileKeyBytes.empty()) {
                TakeIntoKeyring(fileKeyBytes, true);
                return;
            }
            if (std::optional<std::vector<unsigned char>> created = NewKey()) {
                TakeIntoKeyring(*created, false);
                Wipe(*created);
            }
            return;
        case SecretKeyring::Answer::Unavailable:
            break;
    }
    // No Secret Service answers: the file holds the key.
    keyringUnavailable_ = true;
    AnnounceKeyFile(FilePath());
    if (!fileKeyBytes.empty()) {
        sealing_ = fileKeyBytes;
        place_ = Place::File;
        return;
    }
    if (!mayChange) {
        return;
    }
    std::optional<std::vector<unsigned char>> created = NewKey();
    if (created && WriteFileKey(*created)) {
        sealing_ = std::move(*created);
        place_ = Place::File;
    } else if (created) {
        Wipe(*created);
    }
}

// Seals with what the keyring gives back after the key went in: an item that appeared in the
// meantime keeps its key, and the file's key goes only once the keyring's copy matches it.
void StoreKey::TakeIntoKeyring(const std::vector<unsigned char>& key, bool fromFile) {
    std::string text = Base64Encode(key);
    const WipeOnExit wipeText(text);
    const SecretKeyring::Answer added = keyring_->Add(folder_, text);
    std::string readBack;
    const WipeOnExit wipeReadBack(readBack);
    std::optional<std::vector<unsigned char>> keyringKey;
    if (added == SecretKeyring::Answer::Found &&
        keyring_->Lookup(folder_, readBack) == SecretKeyring::Answer::Found) {
        keyringKey = KeyFromText(readBack);
    }
    if (!keyringKey && fromFile && added != SecretKeyring::Answer::Found) {
        // The keyring holds no key of ours and stays locked: until it opens and takes the key
        // over, the file's key is the store key.
        sealing_ = key;
        place_ = Place::File;
        AnnounceKeyringRefusal("Secret Service 金鑰圈仍鎖定，暫時沿用 store.key 中的憑證存放區金鑰",
                               folder_);
        return;
    }
    if (!keyringKey) {
        keyringDeclined_ = true;
        AnnounceKeyringRefusal(
            added == SecretKeyring::Answer::Found
                ? "Secret Service 金鑰圈讀不回剛存入的憑證存放區金鑰，不使用該金鑰"
                : "Secret Service 金鑰圈仍鎖定或拒絕存入，未建立憑證存放區的金鑰",
            folder_);
        return;
    }
    sealing_ = std::move(*keyringKey);
    place_ = Place::Keyring;
    if (fromFile) {
        if (sealing_ == key) {
            ::unlink(FilePath().c_str());
        } else {
            staleFileKey_ = key;  // resealed under the keyring's key, then dropped
        }
    }
}

std::optional<std::vector<unsigned char>> StoreKey::ReadFileKey() const {
    std::optional<std::vector<unsigned char>> bytes = ReadWholeFile(FilePath());
    if (bytes && bytes->size() != kStoreKeySize) {
        Wipe(*bytes);
        return std::nullopt;
    }
    return bytes;
}

bool StoreKey::WriteFileKey(const std::vector<unsigned char>& key) const {
    return ReplaceFileAtomically(FilePath(), key);
}

}  // namespace velka
