/*
 * Gives the demo portal a folder of certificates, keys and secrets that lasts between runs.
 * OpenDemoFolder makes sure the folder exists and tries to load every file; only if something is
 * missing or unreadable does it issue everything anew and write it. kIdentities drives both paths:
 * each entry names its files and its request, and uses member pointers to say where its own key
 * and certificate and its issuer's sit in DemoMaterials. CreateAll issues in table order, so each
 * issuer must come before the identities it signs.
 */
#include "DemoFolder.h"

#include <openssl/rand.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "DemoFiles.h"
#include "support/ProtectedFiles.h"
#include "support/WipeOnExit.h"

namespace velka::demo {
namespace {

namespace fs = std::filesystem;

// Each digit comes from the low four bits of its own random byte, so every digit is equally
// likely; e.g. byte 0xA7 gives "7".
std::string RandomHex(size_t digits) {
    std::string hex;
    static const char alphabet[] = "0123456789ABCDEF";
    while (hex.size() < digits) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) {
            throw std::runtime_error("no random bytes");
        }
        hex += alphabet[byte & 0x0F];
    }
    return hex;
}

// Where in DemoMaterials a certificate with its key is kept.
using MaterialSlot = KeyAndCert DemoMaterials::*;

// One certificate with its key: "<name>.pem" and "<name>.key".
struct Identity {
    const char* name;
    CertificateRequest request;
    MaterialSlot slot;
    MaterialSlot issuer;  // nullptr: self-signed
};

// Each request lists, in CertificateRequest's order: common name, serial (empty means random),
// days, CA flag, key usage, extended key usage, subject alternative name and email.
const Identity kIdentities[] = {
    {"portal-ca",
     {"Velka Demo Root CA", "", 3650, true, "critical,keyCertSign,cRLSign", "", "", ""},
     &DemoMaterials::portalCa,
     nullptr},
    {"server",
     {"127.0.0.1", "", 825, false, "critical,digitalSignature,keyEncipherment", "serverAuth",
      "IP:127.0.0.1,DNS:localhost", ""},
     &DemoMaterials::server,
     &DemoMaterials::portalCa},
    {"member-ca",
     {"Velka Demo Member CA", "", 3650, true, "critical,keyCertSign,cRLSign", "", "", ""},
     &DemoMaterials::memberCa,
     &DemoMaterials::portalCa},
    {"update-ca",
     {"Velka Demo Update Root", "", 3650, true, "critical,keyCertSign,cRLSign", "", "", ""},
     &DemoMaterials::updateRoot,
     nullptr},
    {"update-signer",
     {"Velka Demo Update Signer", "", 825, false, "critical,digitalSignature", "codeSigning", "",
      ""},
     &DemoMaterials::updateSigner,
     &DemoMaterials::updateRoot},
};

constexpr const char* kSecretsFile = "deployment.json";

bool LoadAll(const fs::path& folder, DemoMaterials& materials) {
    // A missing file, bad PEM, bad JSON or missing field ends in false, possibly with materials
    // half filled; CreateAll then assigns every slot and secret anew.
    try {
        for (const Identity& identity : kIdentities) {
            KeyAndCert& slot = materials.*identity.slot;
            slot.cert =
                CertificateFromPem(ReadFileText(folder / (std::string(identity.name) + ".pem")));
            slot.key =
                PrivateKeyFromPem(ReadFileText(folder / (std::string(identity.name) + ".key")));
        }
        auto secrets = nlohmann::json::parse(ReadFileText(folder / kSecretsFile));
        materials.businessNo = secrets.at("businessNo").get<std::string>();
        materials.hashKey1 = SecretText(secrets.at("hashKey1").get<std::string>());
        materials.hashKey2 = SecretText(secrets.at("hashKey2").get<std::string>());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void CreateAll(const fs::path& folder, DemoMaterials& materials) {
    for (const Identity& identity : kIdentities) {
        const KeyAndCert* issuer = identity.issuer ? &(materials.*identity.issuer) : nullptr;
        KeyAndCert& slot = materials.*identity.slot;
        // The issuer's slot is already filled, because the issuer comes earlier in kIdentities.
        slot = IssueCertificate(identity.request, issuer);
        WritePrivateFile(folder / (std::string(identity.name) + ".pem"),
                         CertificatePem(slot.cert.get()));
        std::string keyPem = PrivateKeyPem(slot.key.get());
        WritePrivateFile(folder / (std::string(identity.name) + ".key"), keyPem);
        // The key's PEM text is passed to WipeSecret once it is written, as the secrets' JSON text
        // is below.
        WipeSecret(keyPem);
    }
    materials.businessNo = "80000001";
    materials.hashKey1 = SecretText(RandomHex(33));
    materials.hashKey2 = SecretText(RandomHex(33));
    std::string secrets = nlohmann::json{{"businessNo", materials.businessNo},
                                         {"hashKey1", materials.hashKey1.reveal()},
                                         {"hashKey2", materials.hashKey2.reveal()}}
                              .dump(2);
    WritePrivateFile(folder / kSecretsFile, secrets);
    WipeSecret(secrets);
}

}  // namespace

DemoMaterials OpenDemoFolder(const std::string& folder) {
    if (!fs::is_directory(folder) && !CreateProtectedDirectory(folder)) {
        throw std::runtime_error("cannot create the demo folder " + folder);
    }
    DemoMaterials materials;
    // A single missing or unreadable file makes every identity and secret new, replacing those
    // already in the folder.
    if (!LoadAll(folder, materials)) {
        CreateAll(folder, materials);
    }
    return materials;
}

}  // namespace velka::demo
