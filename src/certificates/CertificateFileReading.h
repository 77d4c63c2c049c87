#pragma once

#include <optional>
#include <string>

#include "status/RequestStatus.h"
#include "x509/CertInfoDto.h"

namespace velka {

// Reading certificate files (password-protected PKCS#12) named by UTF-8 paths. Each reports its
// outcome on the request's status; a path that is not valid UTF-8 throws TextConversionError.

// The whole file as Base64 once it proved to be PKCS#12 (the password is not needed); empty on
// failure: NoFile, NoReadPermission, PfxParseFailed.
std::string ReadCertificateFileBase64(RequestStatus& status, const std::string& path);

// The certificate's printed times, serial and common name; nothing on failure (Exception,
// NoFile, PfxReadFailed, PfxWrongPassword). When sha256Hex is given it receives CertSha256Hex of
// the certificate from the same reading (empty on failure), so that a caller needing both parses
// the file once.
std::optional<CertInfoDto> ReadCertificateFileInfo(RequestStatus& status, const std::string& path,
                                                   const std::string& password,
                                                   std::string* sha256Hex = nullptr);

// CertSha256Hex of the file's certificate; empty on failure (Exception, NoFile,
// NoReadPermission, PfxParseFailed).
std::string ReadCertificateFileHash(RequestStatus& status, const std::string& path,
                                    const std::string& password);

// Whether the file's certificate hash equals expectedHash exactly; Success or PfxCompareFailed
// (also when the file could not be read).
bool CompareCertificateFileHash(RequestStatus& status, const std::string& path,
                                const std::string& password, const std::string& expectedHash);

}  // namespace velka
