#pragma once

#include <optional>
#include <span>
#include <vector>

#include "certstore/StoreCertificate.h"

namespace velka {

// The file of one system store: a header with the number of entries, then each certificate's
// DER bytes and the name of its private key, each preceded by its length. The count and the
// lengths make a cut-off or altered file detectable instead of silently shorter.
std::vector<unsigned char> SerializeStoreFile(const std::vector<StoreCertificate>& certificates);

// Nothing when the bytes are not a complete store file.
std::optional<std::vector<StoreCertificate>> ParseStoreFile(std::span<const unsigned char> bytes);

}  // namespace velka
