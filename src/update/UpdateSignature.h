#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velka {

// A release executable carries its signature at its end:
//
//   [executable bytes][CMS SignedData, DER][DER length: 8 bytes, big-endian]["velkapc.cms.sig1"]
//
// The SignedData is detached and covers exactly the executable bytes before it. Its signer
// certificate must chain to the update trust anchor and allow code signing. The kernel ignores
// the trailing bytes, so a signed file runs as it is and keeps its signature once installed.
// scripts/sign-update writes this trailer.
inline constexpr char kUpdateSignatureMagic[] = "velkapc.cms.sig1";  // 16 bytes, no terminator

// Why a file failed the check; the text is for the log.
class UpdateSignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Checks the appended signature of the regular file open (readable) as file against the PEM
// certificates of trustAnchorPath. Returns the number of signed bytes; throws
// UpdateSignatureError.
uint64_t VerifyUpdateSignature(int file, const std::string& trustAnchorPath);

}  // namespace velka
