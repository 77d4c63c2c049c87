#pragma once

#include <openssl/asn1.h>

#include <ctime>
#include <optional>
#include <string>

namespace velka {

// A validity time as a UTC broken-down time, read by OpenSSL from the ASN.1 time: a UTCTime's
// two-digit year always lies after 2000, fractions are dropped and an offset is applied. Nothing
// for a time of another kind, one without seconds or one whose text is not a valid time.
std::optional<std::tm> ReadCertTime(const ASN1_TIME* time);

// A validity time as 14 digits "%Y%m%d%H%M%S" in the machine's local time (TZ). Empty for a time
// that cannot be read (ReadCertTime) or a year of 1900 or earlier.
std::string NormalizeCertTime(const ASN1_TIME* time);

// A validity time for a person to read: ISO 8601 in UTC, "2025-12-02T12:00:00Z". Empty for no
// time or one that cannot be read (ReadCertTime).
std::string IsoUtcTime(const ASN1_TIME* time);

}  // namespace velka
