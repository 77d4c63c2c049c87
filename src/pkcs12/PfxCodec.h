#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/OpenSslPtr.h"

namespace velka {

// One private key of a PKCS#12 structure with the certificate of its public key.
struct PfxKeyedCertificate {
    X509Ptr certificate;
    EvpPkeyPtr key;
};

// What a PKCS#12 structure holds: every private key with the certificate it belongs to, and the
// certificates without a key, each in the order of the file. A key whose certificate is not in
// the structure is left out.
struct PfxContents {
    std::vector<PfxKeyedCertificate> keyed;
    std::vector<X509Ptr> others;
};

// Opens PKCS#12 DER bytes with the password (UTF-8; an empty one also opens a structure made
// without a password) and reads every bag, so that a file with several keys (a signing and an
// encryption certificate, say) keeps them all. Nothing when the bytes are not PKCS#12, the
// password does not open them or a bag cannot be decrypted.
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
