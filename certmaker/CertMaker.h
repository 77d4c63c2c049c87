#pragma once

#include <string>

#include "support/OpenSslPtr.h"

// Building blocks for certificates made on purpose: the tests' certificate factory and the demo
// portal's certificates. Not part of the client. Each throws std::runtime_error naming the step
// when OpenSSL refuses it.
namespace velka::certmaker {

// Adds one entry (UTF-8) to a name, e.g. {"CN", "王小明"}.
void AddNameEntry(X509_NAME* name, const std::string& field, const std::string& value);

// A serial from its big-endian magnitude in hex ("" is zero), negative when asked.
Asn1IntegerPtr SerialFromHex(const std::string& hex, bool negative = false);

// Adds an extension in OpenSSL's configuration syntax ("critical,CA:TRUE", "codeSigning",
// "IP:127.0.0.1"), with the issuer for the key identifiers; an empty value adds nothing.
void AddConfExtension(X509* cert, X509* issuer, int nid, const std::string& value);

// Signs the certificate with SHA-256.
void SignCertificate(X509* cert, EVP_PKEY* key);

// PEM texts.
std::string CertificatePem(X509* cert);
std::string PrivateKeyPem(EVP_PKEY* key);

// The DER bytes of a PKCS#12 structure, as the client itself encodes them.
std::string Pkcs12DerText(PKCS12* pkcs12);

}  // namespace velka::certmaker
