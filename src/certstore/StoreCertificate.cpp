/*
 * Decodes stored certificate DER strictly and merges new certificates into a store list, keeping
 * one entry per issuer and serial number. AddNewerCertificate scans the list linearly.
 * AddNewerCertificates builds a map from an issuer-and-serial byte key to each held entry's
 * position and decoded form, then applies the same replacement rules to each addition. It falls
 * back to the linear rule only for an addition whose key cannot be built.
 */
#include "certstore/StoreCertificate.h"

#include <algorithm>
#include <map>

#include "support/Digest.h"
#include "x509/CertExtensions.h"

namespace velka {

namespace {

bool SameIssuerAndSerial(X509* a, X509* b) {
    return ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)) == 0 &&
           SameName(X509_get_issuer_name(a), X509_get_issuer_name(b));
}

// Issuer and serial as one text: equal exactly when SameIssuerAndSerial holds.
std::string IssuerAndSerialKey(X509* certificate) {
    // The key is the serial's ASN.1 type, its byte length, the serial bytes and then the issuer
    // DER. The type keeps negative and positive serials of equal magnitude apart. The length fixes
    // where the serial ends and the issuer begins: serial 01 02 gives the type, ":2:", those two
    // bytes, then the issuer. The key is empty when the issuer DER cannot be obtained.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    const unsigned char* issuer = nullptr;
    size_t issuerLength = 0;
    if (X509_NAME_get0_der(X509_get_issuer_name(certificate), &issuer, &issuerLength) != 1) {
        return {};
    }
    const std::string serialBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                                  static_cast<size_t>(ASN1_STRING_length(serial)));
    return std::to_string(ASN1_STRING_type(serial)) + ":" + std::to_string(serialBytes.size()) +
           ":" + serialBytes + std::string(reinterpret_cast<const char*>(issuer), issuerLength);
}

}  // namespace

std::vector<unsigned char> StoreCertificate::Sha1Thumbprint() const {
    return Sha1(der_);
}

X509Ptr StoreCertificate::Decode() const {
    // d2i_X509 moves p to the end of what it parsed; the check below compares that with the end of
    // der_.
    const unsigned char* p = der_.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
    // Trailing bytes would make two different entries look like one certificate.
    if (certificate && p != der_.data() + der_.size()) {
        certificate.reset();
    }
    return certificate;
}

// Each call decodes every held entry until it finds a match, and held entries that do not decode
// are passed over. The first match decides. A strictly later notBefore replaces the match in
// place, and identical DER gaining a key name replaces it too. Anything else, including an equal
// notBefore with different bytes, leaves the list unchanged.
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

size_t AddNewerCertificates(std::vector<StoreCertificate>& list,
                            const std::vector<StoreCertificate>& additions) {
    // Each held certificate is decoded once and found by issuer and serial, so a file of many
    // certificates costs one decode per certificate, not one per pair.
    struct Held {
        size_t position;
        X509Ptr decoded;
    };
    // try_emplace keeps the earliest entry for a key when the list already holds duplicates,
    // matching the linear rule, which stops at its first match.
    std::map<std::string, Held> index;
    for (size_t i = 0; i < list.size(); ++i) {
        X509Ptr decoded = list[i].Decode();
        if (!decoded) {
            continue;
        }
        const std::string key = IssuerAndSerialKey(decoded.get());
        if (!key.empty()) {
            index.try_emplace(key, Held{i, std::move(decoded)});
        }
    }
    size_t changed = 0;
    for (const StoreCertificate& certificate : additions) {
        X509Ptr added = certificate.Decode();
        if (!added) {
            continue;
        }
        const std::string key = IssuerAndSerialKey(added.get());
        const auto found = key.empty() ? index.end() : index.find(key);
        if (found == index.end()) {
            if (key.empty()) {
                // Not comparable by key: the one-by-one rule decides.
                changed += AddNewerCertificate(list, certificate) ? 1 : 0;
                continue;
            }
            // The new entry is indexed at the position it is about to take, so a later addition in
            // the same batch with the same issuer and serial is compared against it.
            index.try_emplace(key, Held{list.size(), std::move(added)});
            list.push_back(certificate);
            ++changed;
            continue;
        }
        Held& held = found->second;
        StoreCertificate& existing = list[held.position];
        // Same two rules as AddNewerCertificate. After a replacement the decoded form is updated,
        // so a later addition is compared with the new notBefore. The key-name branch keeps the
        // decoded form because the DER is identical.
        if (ASN1_TIME_compare(X509_get0_notBefore(added.get()),
                              X509_get0_notBefore(held.decoded.get())) > 0) {
            existing = certificate;
            held.decoded = std::move(added);
            ++changed;
        } else if (existing.Der() == certificate.Der() && existing.KeyName().empty() &&
                   !certificate.KeyName().empty()) {
            existing = certificate;
            ++changed;
        }
    }
    return changed;
}

}  // namespace velka
