#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/OpenSslPtr.h"

namespace velka {

// What a PKCS#12 structure holds: the certificate that belongs to the private key (if any) and
// the other certificates in the order of the file.
struct PfxContents {
    EvpPkeyPtr key;
    X509Ptr certificate;
    std::vector<X509Ptr> others;
};

// Opens PKCS#12 DER bytes with the password (UTF-8; an empty one also opens a structure made
// without a password). Nothing when the bytes are not PKCS#12 or the password does not open them.
std::optional<PfxContents> DecodePfx(std::span<const unsigned char> der,
                                     const std::string& password);

struct KeyedCertificate {
    X509* certificate;
    EVP_PKEY* key;
};

// DER PKCS#12 bytes holding each certificate with its key, linked by a local key identifier,
// protected with the algorithms that portal-side parsers and every OpenSSL read without extra
// providers: PBE-SHA1-3DES for keys and certificates, a SHA-1 MAC, 2000 iterations.
std::optional<std::vector<unsigned char>> EncodePfx(const std::vector<KeyedCertificate>& entries,
                                                    const std::string& password);

}  // namespace velka
