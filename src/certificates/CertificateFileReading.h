#pragma once

#include <string>

#include "status/Result.h"
#include "x509/CertInfoDto.h"

namespace velka {

// Reading certificate files (password-protected PKCS#12) named by UTF-8 paths. Each gives its
// outcome as a result; a path that is not valid UTF-8 throws TextConversionError.

// The whole file as Base64 once it proved to be PKCS#12 (the password is not needed). Failures:
// NoFile, NoReadPermission, PfxParseFailed.
Result<std::string> ReadCertificateFileBase64(const std::string& path);

// The certificate's printed times, serial and common name. Failures: NoFile, PfxReadFailed,
// PfxWrongPassword. When sha256Hex is given it receives CertSha256Hex of the certificate from the
// same reading (empty when that fails), so that a caller needing both parses the file once.
Result<CertInfoDto> ReadCertificateFileInfo(const std::string& path, const std::string& password,
                                            std::string* sha256Hex = nullptr);

// CertSha256Hex of the file's certificate. Failures: NoFile, NoReadPermission, PfxParseFailed.
Result<std::string> ReadCertificateFileHash(const std::string& path, const std::string& password);

// Succeeds when the file's certificate hash equals expectedHash exactly; PfxCompareFailed
// otherwise (also when the file could not be read).
Outcome CompareCertificateFileHash(const std::string& path, const std::string& password,
                                   const std::string& expectedHash);

}  // namespace velka
