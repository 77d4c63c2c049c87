#pragma once

#include <openssl/x509.h>

#include <map>
#include <string>
#include <string_view>

namespace velka {

// The text fields that describe one certificate inside the client, by key ("cn", "serial",
// "notBefore", ...). Keys compare bytewise; a key that was never written reads as empty.
class CertRecord {
  public:
    const std::string& Get(std::string_view key) const;
    void Set(const std::string& key, std::string value);

    const std::map<std::string, std::string, std::less<>>& Fields() const { return fields_; }

    bool operator==(const CertRecord&) const = default;

  private:
    std::map<std::string, std::string, std::less<>> fields_;
};

// Writes "cn", "subject", "ou", "o", "serial", "notBefore", "notAfter", "issuer", "certHash",
// "certfinger" and "b64Cert" of the certificate into record (other keys keep their values) and
// returns 0. Throws std::runtime_error("Failed to encode certificate to DER format") when the
// certificate cannot be encoded, and what NormalizeCertTime throws for a malformed time.
int DescribeCertificate(const X509* cert, CertRecord& record);

}  // namespace velka
