/*
 * Keeps private keys as one file per key, named after the SHA-256 of the public key. Each file
 * holds either an older unsealed entry or one sealed under the store key. Every path goes through
 * PathOf, which accepts only 64 lower-case hex characters. Open reads either format and tries each
 * key StoreKey offers for opening, treating the first as the sealing key. WriteSealed writes the
 * sealed format by atomic replacement, and NeedsSealing and SealAll move plain files and files
 * under other keys to the sealing key.
 */
#include "certstore/KeySet.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "certstore/KeySealing.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/FileBytes.h"
#include "support/ReplaceFile.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

// An older client's unsealed file: magic, flag, PKCS#8 DER.
constexpr std::string_view kPlainMagic = "VKEY1";
// Magic, then the flag and the PKCS#8 DER sealed under the store key.
constexpr std::string_view kSealedMagic = "VKEY2";
// First byte of every plain entry; Load rejects any other value, so such an entry reads as no key.
constexpr char kExportable = 'E';
constexpr char kNotExportable = 'N';
// A SHA-256 digest is 32 bytes, which is 64 hex characters.
constexpr size_t kNameLength = 64;
constexpr std::string_view kKeyFileSuffix = ".key";

// Only digits and a-f pass, so a name holding '/', '.' or upper case can never form a path.
bool IsKeyName(const std::string& name) {
    return name.size() == kNameLength && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool StartsWith(const std::vector<unsigned char>& bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// The flag and the PKCS#8 DER of the key; empty when it cannot be encoded.
std::vector<unsigned char> PlainEntry(EVP_PKEY* key, bool exportable) {
    const Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key));
    const int length = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), nullptr) : 0;
    if (length <= 0) {
        return {};
    }
    // Example: a 121-byte PKCS#8 encoding gives a 122-byte entry, with the flag at index 0 and the
    // DER from index 1; the first i2d call only measured that length.
    std::vector<unsigned char> plain(1 + static_cast<size_t>(length));
    plain[0] = static_cast<unsigned char>(exportable ? kExportable : kNotExportable);
    unsigned char* out = plain.data() + 1;
    if (i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &out) != length) {
        // A short write may have left key bytes in the buffer, so it is wiped before being
        // dropped.
        OPENSSL_cleanse(plain.data(), plain.size());
        return {};
    }
    return plain;
}

}  // namespace

std::string KeySet::NameOf(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    // i2d_PUBKEY allocated der itself; owner frees it on every return, including the failing one.
    const OpenSslBytesPtr owner(der);
    if (length <= 0) {
        return {};
    }
    return HexLower(Sha256({der, static_cast<size_t>(length)}));
}

std::string KeySet::Store(EVP_PKEY* key, bool exportable, bool overwrite,
                          const std::function<void()>& beforeRename) {
    const std::string name = NameOf(key);
    // A key that cannot be encoded gives an empty name and therefore an empty path, so nothing is
    // read or written.
    if (PathOf(name).empty()) {
        return {};
    }
    // A file that no longer opens (its store key is gone) is no key: the import replaces it.
    if (!overwrite && Load(name)) {
        // The held key and its exportable flag stay as they are, even when the requested flag
        // differs.
        return name;
    }
    std::vector<unsigned char> plain = PlainEntry(key, exportable);
    const WipeOnExit wipe(plain);
    return !plain.empty() && WriteSealed(name, plain, beforeRename) ? name : std::string();
}

std::optional<KeySet::Entry> KeySet::Load(const std::string& name,
                                          OSSL_LIB_CTX* libraryContext) const {
    // A missing, unreadable or unopenable file becomes an empty vector here and then fails the
    // size check.
    std::vector<unsigned char> plain = Open(name).value_or(std::vector<unsigned char>{});
    const WipeOnExit wipe(plain);
    // At least the flag and one DER byte are required, and the flag must be one of the two known
    // values.
    if (plain.size() < 2 || (plain[0] != kExportable && plain[0] != kNotExportable)) {
        return std::nullopt;
    }
    const unsigned char* p = plain.data() + 1;
    // The length excludes the flag byte; p starts just past it.
    const Pkcs8Ptr pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size() - 1)));
    EvpPkeyPtr key(pkcs8 ? EVP_PKCS82PKEY_ex(pkcs8.get(), libraryContext, nullptr) : nullptr);
    if (!key) {
        return std::nullopt;
    }
    return Entry{std::move(key), plain[0] == kExportable};
}

bool KeySet::Holds(const std::string& name) const {
    const std::string path = PathOf(name);
    // Checks existence only: a damaged or unopenable file counts as held here, unlike in Load.
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

bool KeySet::Remove(const std::string& name) {
    const std::string path = PathOf(name);
    // False also when the file was already gone.
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool KeySet::NeedsSealing() const {
    // A key file may move into a keyring that answers now, or be stale beside one.
    if (::access(storeKey_->FilePath().c_str(), F_OK) == 0) {
        return true;
    }
    // Otherwise any file that starts with the plain magic needs sealing; an unreadable file counts
    // as not needing it.
    return std::ranges::any_of(Names(), [&](const std::string& name) {
        const std::optional<std::vector<unsigned char>> bytes = ReadWholeFile(PathOf(name));
        return bytes && StartsWith(*bytes, kPlainMagic);
    });
}

bool KeySet::SealAll(const std::function<void()>& beforeRename) {
    // Without a sealing key nothing can be written, so no file is touched.
    if (storeKey_->Sealing(true) == nullptr) {
        return false;
    }
    bool allSealed = true;
    for (const std::string& name : Names()) {
        bool underSealingKey = false;
        std::vector<unsigned char> plain =
            Open(name, &underSealingKey).value_or(std::vector<unsigned char>{});
        const WipeOnExit wipe(plain);
        // Rewrites plain files (Open leaves the flag false for them) and files opened by a key
        // other than the first; a file no key opens yields an empty result and is left alone.
        if (!plain.empty() && !underSealingKey) {
            // WriteSealed runs first so that every file is tried even after an earlier one failed.
            allSealed = WriteSealed(name, plain, beforeRename) && allSealed;
        }
    }
    // The stale file key is dropped only when every rewrite succeeded; after a failure, some file
    // may still need it to open.
    if (allSealed && storeKey_->HasStaleFileKey()) {
        storeKey_->DropFileKey();
    }
    return allSealed;
}

std::optional<std::vector<unsigned char>> KeySet::Open(const std::string& name,
                                                       bool* underSealingKey) const {
    const std::string path = PathOf(name);
    if (path.empty()) {
        return std::nullopt;
    }
    std::vector<unsigned char> file = ReadWholeFile(path).value_or(std::vector<unsigned char>{});
    const WipeOnExit wipe(file);
    if (StartsWith(file, kPlainMagic)) {
        // The bytes after the magic are returned unchecked; the flag and DER are validated by the
        // caller.
        return std::vector<unsigned char>(file.begin() + kPlainMagic.size(), file.end());
    }
    if (!StartsWith(file, kSealedMagic)) {
        return std::nullopt;
    }
    const std::span<const unsigned char> sealed(file.data() + kSealedMagic.size(),
                                                file.size() - kSealedMagic.size());
    const std::vector<const std::vector<unsigned char>*> keys = storeKey_->Opening();
    for (size_t i = 0; i < keys.size(); ++i) {
        // The file's own name is the associated data, so a file copied under another name fails
        // with every key.
        std::optional<std::vector<unsigned char>> plain = UnsealBytes(*keys[i], name, sealed);
        if (plain) {
            if (underSealingKey != nullptr) {
                *underSealingKey = i == 0;
            }
            return plain;
        }
    }
    return std::nullopt;
}

bool KeySet::WriteSealed(const std::string& name, const std::vector<unsigned char>& plain,
                         const std::function<void()>& beforeRename) {
    const std::vector<unsigned char>* storeKey = storeKey_->Sealing(true);
    if (storeKey == nullptr) {
        return false;
    }
    const std::optional<std::vector<unsigned char>> sealed = SealBytes(*storeKey, name, plain);
    if (!sealed) {
        return false;
    }
    // The file is the sealed magic followed by nonce, ciphertext and tag.
    std::vector<unsigned char> file(kSealedMagic.begin(), kSealedMagic.end());
    file.insert(file.end(), sealed->begin(), sealed->end());
    // Replaced atomically, so a failure leaves the previous file intact; beforeRename is passed
    // through to the replace.
    return ReplaceFileAtomically(PathOf(name), file, beforeRename);
}

std::vector<std::string> KeySet::Names() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        // Only 68-character entries ending in ".key" are considered; ".", ".." and other files are
        // skipped, in whatever order the directory lists them.
        if (file.size() == kNameLength + kKeyFileSuffix.size() && file.ends_with(kKeyFileSuffix)) {
            std::string name = file.substr(0, kNameLength);
            if (IsKeyName(name)) {
                names.push_back(std::move(name));
            }
        }
    }
    ::closedir(dir);
    return names;
}

std::string KeySet::PathOf(const std::string& name) const {
    // Example: a valid name gives "<folder>/<name>.key"; any other name gives an empty path, which
    // every caller treats as failure.
    return IsKeyName(name) ? folder_ + "/" + name + std::string(kKeyFileSuffix) : std::string();
}

}  // namespace velka
