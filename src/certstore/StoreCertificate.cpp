#include "certstore/StoreCertificate.h"

#include <algorithm>

#include "support/Digest.h"
#include "x509/CertExtensions.h"

namespace velka {

namespace {

bool SameIssuerAndSerial(X509* a, X509* b) {
    return ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)) == 0 &&
           SameName(X509_get_issuer_name(a), X509_get_issuer_name(b));
}

}  // namespace

std::vector<unsigned char> StoreCertificate::Sha1Thumbprint() const {
    return Sha1(der_);
}

X509Ptr StoreCertificate::Decode() const {
    const unsigned char* p = der_.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
    // Trailing bytes would make two different entries look like one certificate.
    if (certificate && p != der_.data() + der_.size()) {
        certificate.reset();
    }
    return certificate;
}

bool AddNewerCertificate(std::vector<StoreCertificate>& list, const StoreCertificate& certificate) {
    const X509Ptr added = certificate.Decode();
    if (!added) {
        return false;
    }
    for (StoreCertificate& held : list) {
        const X509Ptr existing = held.Decode();
        if (!existing || !SameIssuerAndSerial(existing.get(), added.get())) {
            continue;
        }
        if (ASN1_TIME_compare(X509_get0_notBefore(added.get()),
                              X509_get0_notBefore(existing.get())) > 0) {
            held = certificate;
            return true;
        }
        if (held.Der() == certificate.Der() && held.KeyName().empty() &&
            !certificate.KeyName().empty()) {
            held = certificate;
            return true;
        }
        return false;
    }
    list.push_back(certificate);
    return true;
}

}  // namespace velka
