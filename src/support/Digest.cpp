/*
 * Computes SHA-1 and SHA-256 digests with OpenSSL's one-shot EVP_Digest, choosing the algorithm by
 * name from a small table. Sha1, Sha256 and the certificate fingerprint all go through
 * ComputeDigest. CertDer turns a certificate into the DER bytes that the fingerprint hashes.
 */
#include "support/Digest.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "support/ByteText.h"

namespace velka {

namespace {

struct DigestEntry {
    std::string_view name;
    const EVP_MD* (*md)();
};

constexpr std::array kDigests{
    DigestEntry{"SHA1", EVP_sha1},
    DigestEntry{"SHA256", EVP_sha256},
};

}  // namespace

bool ComputeDigest(std::span<const unsigned char> data, const std::string& algorithm,
                   std::vector<unsigned char>& digest) {
    // Names are matched exactly, so "sha256" counts as unknown.
    const auto entry = std::find_if(kDigests.begin(), kDigests.end(),
                                    [&](const DigestEntry& e) { return e.name == algorithm; });
    if (entry == kDigests.end()) {
        return false;
    }
    const EVP_MD* md = entry->md();
    const int size = md != nullptr ? EVP_MD_get_size(md) : -1;
    if (size <= 0) {
        return false;
    }
    // Sized from the algorithm: 20 bytes for SHA1, 32 for SHA256.
    digest.assign(static_cast<size_t>(size), 0);
    unsigned int written = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &written, md, nullptr) != 1 ||
        written != digest.size()) {
        // Zero-filled rather than emptied, so the length still matches the algorithm.
        std::fill(digest.begin(), digest.end(), 0);
        return false;
    }
    return true;
}

std::vector<unsigned char> Sha1(std::span<const unsigned char> data) {
    std::vector<unsigned char> digest;
    return ComputeDigest(data, "SHA1", digest) ? digest : std::vector<unsigned char>{};
}

std::vector<unsigned char> Sha256(std::span<const unsigned char> data) {
    std::vector<unsigned char> digest;
    return ComputeDigest(data, "SHA256", digest) ? digest : std::vector<unsigned char>{};
}

std::vector<unsigned char> CertDer(const X509* cert) {
    // With a null output pointer, i2d_X509 only reports the length, which sizes the buffer for the
    // second call.
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) {
        throw std::runtime_error("Failed to encode certificate to DER format");
    }
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* cursor = der.data();
    // i2d_X509 moves the pointer it is given past what it writes, so it gets a copy rather than
    // der's own data pointer.
    if (i2d_X509(cert, &cursor) != length) {
        throw std::runtime_error("Failed to encode certificate to DER format");
    }
    return der;
}

std::string CertSha256Hex(const X509* cert) {
    std::vector<unsigned char> digest;
    ComputeDigest(CertDer(cert), "SHA256", digest);
    // 32 digest bytes become 64 hex digits.
    return HexUpper(digest);
}

}  // namespace velka
