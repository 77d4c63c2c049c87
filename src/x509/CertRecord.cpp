/*
 * Fills a CertRecord, a map from key to text, with a certificate's subject parts, serial, validity
 * times, issuer, SHA-1 fingerprint and base64 DER. The keys include the ones the certificate
 * filter reads ("cn", "subject", "issuer", "serial").
 */
#include "x509/CertRecord.h"

#include <openssl/bio.h>

#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/OpenSslPtr.h"
#include "x509/CertName.h"
#include "x509/CertSerial.h"
#include "x509/CertTime.h"

namespace velka {

namespace {

// The DER form through a memory buffer; empty when it cannot be written.
std::string DerThroughMemory(const X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // i2d_X509_bio returns 1 on success; any other result leaves the text empty.
    if (!bio || i2d_X509_bio(bio.get(), const_cast<X509*>(cert)) != 1) {
        return {};
    }
    char* data = nullptr;
    // BIO_get_mem_data points data into the BIO's own buffer, so the bytes are copied into the
    // string before bio goes out of scope.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

const std::string& CertRecord::Get(std::string_view key) const {
    // A missing key yields this static empty string, which lives for the whole program, so the
    // returned reference never dangles.
    static const std::string kEmpty;
    const auto it = fields_.find(key);
    return it != fields_.end() ? it->second : kEmpty;
}

void CertRecord::Set(const std::string& key, std::string value) {
    // Setting a key again replaces its earlier value.
    fields_.insert_or_assign(key, std::move(value));
}

int DescribeCertificate(const X509* cert, CertRecord& record) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    record.Set("cn", NameEntryText(subject, NID_commonName));
    record.Set("subject", OneLineName(subject));
    record.Set("ou", NameEntryText(subject, NID_organizationalUnitName));
    record.Set("o", NameEntryText(subject, NID_organizationName));
    record.Set("serial", SerialHexText(cert));
    record.Set("notBefore", NormalizeCertTime(X509_get0_notBefore(cert)));
    record.Set("notAfter", NormalizeCertTime(X509_get0_notAfter(cert)));
    record.Set("issuer", OneLineName(X509_get_issuer_name(cert)));

    const std::vector<unsigned char> der = CertDer(cert);
    std::vector<unsigned char> digest;
    // The SHA-1 digest is taken over CertDer's encoding. Its 20 bytes become 40 lower-case hex
    // characters, stored under both certHash and certfinger.
    ComputeDigest(der, "SHA1", digest);
    const std::string hash = HexLower(digest);
    record.Set("certHash", hash);
    record.Set("certfinger", hash);

    const std::string memoryDer = DerThroughMemory(cert);
    // If the memory encoding fails, b64Cert is left empty instead of the description failing.
    record.Set("b64Cert", memoryDer.empty() ? std::string() : Base64Encode(memoryDer));
    // The result is 0 on every path through this function.
    return 0;
}

}  // namespace velka
