#pragma once

#include <openssl/x509.h>

namespace velka {

// What a certificate is, which decides the store an import puts it into.
enum class CertificateKind {
    Ca,         // an intermediate authority: "CA"
    EndEntity,  // the user's own certificate: "MY"
    Root,       // an authority that issued itself: "ROOT"
};

// The older basic-constraints extension decides when present (its subject type, read only when
// it is exactly one byte); otherwise the basic-constraints CA flag. An authority whose issuer
// equals its subject is a root; a certificate that says nothing usable is an end entity.
CertificateKind ClassifyCertificate(const X509* certificate);

}  // namespace velka
