// The store's own files after a crash or a copy: a store file, parsed and written back, and a
// key file, loaded by its name.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "CertFactory.h"
#include "FuzzSupport.h"
#include "StoreKeyHelpers.h"
#include "certstore/KeySet.h"
#include "certstore/SecretKeyring.h"
#include "certstore/StoreFileFormat.h"
#include "certstore/StoreKey.h"

namespace {

// A key set in the run's home, sealed under a store key in a file as where no keyring answers,
// and the name of a key it may hold.
struct KeyFolder {
    KeyFolder()
        : storeKey(velka::fuzz::Home().path(), velka::SecretServiceKeyring()),
          keys(velka::fuzz::Home() / "keys", storeKey) {
        std::filesystem::create_directory(velka::fuzz::Home() / "keys");
        std::filesystem::permissions(velka::fuzz::Home() / "keys", std::filesystem::perms(0700));
        const velka::EvpPkeyPtr key = velka::test::TestKey();
        keys.Store(key.get(), true, true);
        name = velka::KeySet::NameOf(key.get());
        path = velka::fuzz::Home() / ("keys/" + name);
    }
    velka::test::NoSessionBus noKeyring;
    velka::StoreKey storeKey;
    velka::KeySet keys;
    std::string name;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KeyFolder folder;
    const std::vector<unsigned char> bytes(data, data + size);
    if (const auto parsed = velka::ParseStoreFile(bytes)) {
        const auto again = velka::ParseStoreFile(velka::SerializeStoreFile(*parsed));
        if (!again || again->size() != parsed->size()) {
            std::abort();
        }
        for (const velka::StoreCertificate& certificate : *parsed) {
            certificate.Decode();
            certificate.Sha1Thumbprint();
        }
    }
    velka::test::WriteFileBytes(folder.path, velka::fuzz::Text(data, size));
    folder.keys.Load(folder.name);
    return 0;
}
