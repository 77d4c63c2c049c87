#pragma once

#include <string>

#include "DemoCertificates.h"
#include "support/SecretText.h"

namespace velka::demo {

// Everything the demo portal keeps between runs: its CA and server certificate, the CA that
// issues demo members' certificates, the update publisher and the deployment's secrets. Made on
// first use, read back afterwards; every file is private to the user.
struct DemoMaterials {
    KeyAndCert portalCa;  // root of the portal's TLS and of the member CA
    KeyAndCert server;    // 127.0.0.1 and localhost
    KeyAndCert memberCa;  // intermediate that issues demo user certificates
    KeyAndCert updateRoot;
    KeyAndCert updateSigner;  // code signing, issued by updateRoot
    std::string businessNo;
    SecretText hashKey1, hashKey2;
};

// Opens the demo folder, creating it and whatever is missing or unreadable in it. Throws
// std::runtime_error when the folder cannot be written.
DemoMaterials OpenDemoFolder(const std::string& folder);

// Names of the files in the demo folder that scripts use directly.
inline constexpr const char* kUpdateSignerCertFile = "update-signer.pem";
inline constexpr const char* kUpdateSignerKeyFile = "update-signer.key";

}  // namespace velka::demo
