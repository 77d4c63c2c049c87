#pragma once

#include <string>
#include <vector>

#include "support/OpenSslPtr.h"

namespace velka {

// One certificate as a store holds it: its X.509 DER encoding and, when the user's key set
// holds its private key, the name of that key there.
class StoreCertificate {
  public:
    explicit StoreCertificate(std::vector<unsigned char> der, std::string keyName = {})
        : der_(std::move(der)), keyName_(std::move(keyName)) {}

    const std::vector<unsigned char>& Der() const { return der_; }
    // Empty when no private key belongs to the certificate.
    const std::string& KeyName() const { return keyName_; }

    // The SHA-1 thumbprint property: 20 bytes over the DER encoding. Every certificate has one.
    std::vector<unsigned char> Sha1Thumbprint() const;

    // The decoded certificate; null when the bytes are not one.
    X509Ptr Decode() const;

    bool operator==(const StoreCertificate&) const = default;

  private:
    std::vector<unsigned char> der_;
    std::string keyName_;
};

// Adds certificate to list unless a certificate of the same issuer and serial number is already
// there and is not older (same or later notBefore); a newer one replaces the older in its place.
// Adding the very certificate already held without a key, now with one, records the key, so a
// certificate imported first without its key can get it later. False when nothing changed
// (including a certificate that does not decode).
bool AddNewerCertificate(std::vector<StoreCertificate>& list, const StoreCertificate& certificate);

// AddNewerCertificate for each of additions in turn, in linear rather than quadratic time. The
// number of additions that changed the list.
size_t AddNewerCertificates(std::vector<StoreCertificate>& list,
                            const std::vector<StoreCertificate>& additions);

}  // namespace velka
