#pragma once

#include <openssl/x509.h>

#include <span>
#include <string>
#include <vector>

namespace velka {

// Hashes data with "SHA1" or "SHA256". An unknown algorithm fails at once and leaves digest as
// it was; a failure while hashing leaves digest zero-filled at the digest's length.
bool ComputeDigest(std::span<const unsigned char> data, const std::string& algorithm,
                   std::vector<unsigned char>& digest);

// Digests of data; empty when the digest could not be computed.
std::vector<unsigned char> Sha1(std::span<const unsigned char> data);
std::vector<unsigned char> Sha256(std::span<const unsigned char> data);

// The certificate's DER encoding; throws std::runtime_error("Failed to encode certificate to DER
// format") when it cannot be encoded.
std::vector<unsigned char> CertDer(const X509* cert);

// SHA-256 of the certificate's DER encoding as 64 upper-case hex digits, the fingerprint with
// which the page names a certificate. Throws as CertDer.
std::string CertSha256Hex(const X509* cert);

}  // namespace velka
