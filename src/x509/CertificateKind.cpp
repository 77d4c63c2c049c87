/*
 * Classifies a certificate from its extensions: the older basic-constraints extension, when
 * present, decides alone through its one-byte subject type; otherwise the basic-constraints CA
 * flag decides. An unusable or missing answer becomes an end entity, and a CA whose issuer equals
 * its subject becomes a root.
 */
#include "x509/CertificateKind.h"

#include <optional>

#include "x509/CertExtensions.h"

namespace velka {

namespace {

constexpr unsigned char kAuthorityBit = 0x80;
constexpr unsigned char kEndEntityBit = 0x40;

std::optional<CertificateKind> KindFromExtensions(const X509* certificate) {
    if (const X509_EXTENSION* old = FindExtension(certificate, kOldBasicConstraintsOid)) {
        const std::optional<std::vector<unsigned char>> subjectType = DecodeSubjectType(old);
        if (!subjectType || subjectType->size() != 1) {
            return std::nullopt;
        }
        // The authority bit is tested first, so a byte with both bits set, such as 0xC0, counts as
        // a CA.
        if ((subjectType->front() & kAuthorityBit) != 0) {
            return CertificateKind::Ca;
        }
        if ((subjectType->front() & kEndEntityBit) != 0) {
            return CertificateKind::EndEntity;
        }
        return std::nullopt;
    }
    if (const X509_EXTENSION* constraints = FindExtension(certificate, kBasicConstraintsOid)) {
        if (const std::optional<bool> isCa = DecodeCaFlag(constraints)) {
            return *isCa ? CertificateKind::Ca : CertificateKind::EndEntity;
        }
    }
    return std::nullopt;
}

}  // namespace

CertificateKind ClassifyCertificate(const X509* certificate) {
    const CertificateKind kind =
        KindFromExtensions(certificate).value_or(CertificateKind::EndEntity);
    if (kind == CertificateKind::Ca && IssuerEqualsSubject(certificate)) {
        return CertificateKind::Root;
    }
    return kind;
}

}  // namespace velka
