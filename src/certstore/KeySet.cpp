#include "certstore/KeySet.h"

#include <unistd.h>

#include <algorithm>

#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/FileBytes.h"
#include "support/ReplaceFile.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

constexpr std::string_view kMagic = "VKEY1";
constexpr char kExportable = 'E';
constexpr char kNotExportable = 'N';
constexpr size_t kNameLength = 64;

bool IsKeyName(const std::string& name) {
    return name.size() == kNameLength && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::string KeySet::NameOf(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    const OpenSslBytesPtr owner(der);
    if (length <= 0) {
        return {};
    }
    return HexLower(Sha256({der, static_cast<size_t>(length)}));
}

std::string KeySet::Store(EVP_PKEY* key, bool exportable, bool overwrite,
                          const std::function<void()>& beforeRename) {
    const std::string name = NameOf(key);
    const std::string path = PathOf(name);
    if (path.empty()) {
        return {};
    }
    if (!overwrite && Holds(name)) {
        return name;
    }
    const Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key));
    if (!pkcs8) {
        return {};
    }
    const int length = i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), nullptr);
    if (length <= 0) {
        return {};
    }
    std::vector<unsigned char> file;
    const WipeOnExit wipe(file);
    file.reserve(kMagic.size() + 1 + static_cast<size_t>(length));
    file.insert(file.end(), kMagic.begin(), kMagic.end());
    file.push_back(exportable ? kExportable : kNotExportable);
    const size_t derStart = file.size();
    file.resize(derStart + static_cast<size_t>(length));
    unsigned char* out = file.data() + derStart;
    if (i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &out) != length) {
        return {};
    }
    return ReplaceFileAtomically(path, file, beforeRename) ? name : std::string();
}

std::optional<KeySet::Entry> KeySet::Load(const std::string& name) const {
    const std::string path = PathOf(name);
    if (path.empty()) {
        return std::nullopt;
    }
    std::vector<unsigned char> file = ReadWholeFile(path).value_or(std::vector<unsigned char>{});
    const WipeOnExit wipe(file);
    if (file.size() <= kMagic.size() + 1 ||
        !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
        return std::nullopt;
    }
    const char flag = file[kMagic.size()];
    if (flag != kExportable && flag != kNotExportable) {
        return std::nullopt;
    }
    const size_t derStart = kMagic.size() + 1;
    const unsigned char* p = file.data() + derStart;
    const Pkcs8Ptr pkcs8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(file.size() - derStart)));
    if (!pkcs8) {
        return std::nullopt;
    }
    EvpPkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
    if (!key) {
        return std::nullopt;
    }
    return Entry{std::move(key), flag == kExportable};
}

bool KeySet::Holds(const std::string& name) const {
    const std::string path = PathOf(name);
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

bool KeySet::Remove(const std::string& name) {
    const std::string path = PathOf(name);
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

std::string KeySet::PathOf(const std::string& name) const {
    return IsKeyName(name) ? folder_ + "/" + name + ".key" : std::string();
}

}  // namespace velka
