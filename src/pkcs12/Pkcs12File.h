#pragma once

#include <span>
#include <string>
#include <vector>

#include "status/StatusCodes.h"
#include "support/OpenSslPtr.h"

namespace velka {

// PKCS#12 work shared by the certificate-file operations and the store export.

// The DER bytes as a PKCS#12 object, or null when they are not one.
Pkcs12Ptr DecodePkcs12(std::span<const unsigned char> bytes);

struct Pkcs12Opening {
    StatusCode code = StatusCode::PfxReadFailed;
    Pkcs12Ptr pkcs12;
};

// Decodes the bytes and verifies the integrity MAC with the password: Success with the object,
// PfxReadFailed when the bytes are not PKCS#12, PfxWrongPassword when the MAC does not verify
// (also when the file has no MAC).
Pkcs12Opening OpenPkcs12WithPassword(std::span<const unsigned char> bytes,
                                     const std::string& password);

struct ParsedPkcs12 {
    EvpPkeyPtr key;
    X509Ptr cert;
};

// The end-entity certificate and its private key; false when the password does not decrypt the
// contents or the file holds no certificate.
bool ParsePkcs12(PKCS12* pkcs12, const std::string& password, ParsedPkcs12& parsed);

// Proves that the password opens the certificate file and, when expectedSerial is not empty,
// that its certificate has that serial (SerialHexText, compared exactly). Success,
// PfxReadFailed or PfxWrongPassword from the opening, SerialMismatch, or
// PfxPasswordChangeFailed when the file cannot be read or parsed.
StatusCode CheckCertificateFile(const std::string& path, const std::string& password,
                                const std::string& expectedSerial);

// Re-protects the contents under the new password, keeping the file's algorithms, salts,
// iteration counts and MAC digest. An empty password means no password.
bool ChangePkcs12Password(PKCS12* pkcs12, const std::string& oldPassword,
                          const std::string& newPassword);

struct Pkcs12Der {
    StatusCode code = StatusCode::Exception;
    std::vector<unsigned char> bytes;
};

// The object in DER form: Success with the bytes, Exception when it cannot be encoded,
// Pkcs12EncodeFailed when the encoding came out empty.
Pkcs12Der SerializePkcs12(PKCS12* pkcs12);

}  // namespace velka
