#pragma once

#include <openssl/x509.h>

#include <optional>
#include <vector>

namespace velka {

// Reading the extensions that tell an authority from an end entity.

inline constexpr const char* kOldBasicConstraintsOid = "2.5.29.10";
inline constexpr const char* kBasicConstraintsOid = "2.5.29.19";

// The certificate's extension with this dotted object identifier, or null.
const X509_EXTENSION* FindExtension(const X509* certificate, const char* oid);

// The subject-type bit string of the older basic-constraints extension (its bytes; bit 0x80 of
// the first means authority, 0x40 end entity). Nothing when the value does not decode.
std::optional<std::vector<unsigned char>> DecodeSubjectType(const X509_EXTENSION* extension);

// The CA flag of the basic-constraints extension; nothing when the value does not decode.
std::optional<bool> DecodeCaFlag(const X509_EXTENSION* extension);

// Whether two names have the same encoding, byte for byte.
bool SameName(const X509_NAME* a, const X509_NAME* b);

// Whether the certificate's issuer and subject are the same name (SameName).
bool IssuerEqualsSubject(const X509* certificate);

}  // namespace velka
