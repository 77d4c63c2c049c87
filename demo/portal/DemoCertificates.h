#pragma once

#include <string>
#include <vector>

#include "CertMaker.h"
#include "support/OpenSslPtr.h"

namespace velka::demo {

// A certificate with its private key.
struct KeyAndCert {
    EvpPkeyPtr key;
    X509Ptr cert;
};

// What a demo certificate says about itself. Extensions use OpenSSL's configuration syntax.
struct CertificateRequest {
    std::string commonName;
    std::string serialHex;  // big-endian, without sign; random when empty
    int validDays = 365;
    bool isCa = false;
    std::string keyUsage;          // "keyCertSign,cRLSign", "digitalSignature,keyEncipherment"
    std::string extendedKeyUsage;  // "serverAuth", "codeSigning"; empty leaves it out
    std::string subjectAltName;    // "IP:127.0.0.1,DNS:localhost"; empty leaves it out
    std::string email;             // emailAddress after the common name; empty leaves it out
};

// A new RSA key and a certificate for it, self-signed unless an issuer is given. Throws
// std::runtime_error when OpenSSL refuses.
KeyAndCert IssueCertificate(const CertificateRequest& request, const KeyAndCert* issuer = nullptr);

using certmaker::CertificatePem;
using certmaker::PrivateKeyPem;
X509Ptr CertificateFromPem(const std::string& pem);
EvpPkeyPtr PrivateKeyFromPem(const std::string& pem);

// Upper-case hexadecimal serial number without leading zeros.
std::string SerialHex(X509* cert);

// A PKCS#12 file (DER) holding the user's key and certificate and the chain certificates,
// protected by the password with OpenSSL's default algorithms.
std::string MakePfx(const KeyAndCert& user, const std::vector<X509*>& chain,
                    const std::string& password, const std::string& friendlyName);

// Eight random bytes as a positive serial number that never starts with a zero digit.
std::string RandomSerialHex();

}  // namespace velka::demo
