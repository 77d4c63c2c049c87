#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/StoreCertificate.h"

namespace velka {

// The file of one system store: a header with the number of entries, then each certificate's
// DER bytes and the name of its private key, each preceded by its length. The count and the
// lengths make a cut-off or altered file detectable instead of silently shorter.
std::string SerializeStoreFile(const std::vector<StoreCertificate>& certificates);

// Nothing when the bytes are not a complete store file.
std::optional<std::vector<StoreCertificate>> ParseStoreFile(std::string_view bytes);

}  // namespace velka
