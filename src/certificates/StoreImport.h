#pragma once

#include <span>
#include <string>

#include "certstore/CertificateStore.h"
#include "status/Result.h"

namespace velka {

// Imports PKCS#12 bytes into the user's stores: each certificate into the store its kind calls
// for (ClassifyCertificate), its private key into the key set, marked exportable. Adds that the
// store refuses (an equal or newer copy is there) are ignored. StatusCode::PfxWrongPassword when
// the password does not open the bytes (or they are not PKCS#12), or
// StatusCode::OpenMyStoreFailed / OpenCaStoreFailed / OpenRootStoreFailed for a store that cannot
// be opened.
Outcome ImportPkcs12ToStores(CertificateStores& stores, std::span<const unsigned char> pkcs12,
                             const std::string& password);

// Reads the certificate file and imports it as ImportPkcs12ToStores does;
// StatusCode::PfxReadFailed when the file cannot be opened or read, StatusCode::Exception for any
// standard exception on the way (reading or importing).
Outcome ImportCertificateFileToStore(CertificateStores& stores, const std::string& path,
                                     const std::string& password);

}  // namespace velka
