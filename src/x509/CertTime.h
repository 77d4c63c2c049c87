#pragma once

#include <openssl/asn1.h>

#include <string>

namespace velka {

// A validity time as 14 digits "%Y%m%d%H%M%S" in the machine's local time (TZ). A UTCTime's
// two-digit year always lies after 2000; anything after the seconds (fractions, an offset) is
// ignored. Empty for a time of another kind or a year of 1900 or earlier. A text that does not
// start with the expected digits throws std::invalid_argument or std::out_of_range.
std::string NormalizeCertTime(const ASN1_TIME* time);

}  // namespace velka
