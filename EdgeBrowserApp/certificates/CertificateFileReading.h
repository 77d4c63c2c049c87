#pragma once

#include <memory>
#include <string>

#include "certificates/CertInfoDto.h"
#include "certificates/VelkaUtil.h"

namespace velka {

// Reading certificate files (password-protected PKCS#12) named by UTF-8 paths. Each reports its
// outcome on the request's status; a path that is not valid UTF-8 throws std::range_error.

// The whole file as Base64 once it proved to be PKCS#12 (the password is not needed); empty on
// failure: NoFile, NoReadPermission, PfxParseFailed.
std::string ReadCertificateFileBase64(VelkaUtil& util, const std::string& path);

// Replaces info with a fresh summary: empty texts on failure (Exception, NoFile, PfxReadFailed,
// PfxWrongPassword), the certificate's printed times, serial and common name on success.
void ReadCertificateFileInfo(VelkaUtil& util, std::unique_ptr<CertInfoDto>& info,
                             const std::string& path, const std::string& password);

// CertSha256Hex of the file's certificate; empty on failure (Exception, NoFile,
// NoReadPermission, PfxParseFailed).
std::string ReadCertificateFileHash(VelkaUtil& util, const std::string& path,
                                    const std::string& password);

// Whether the file's certificate hash equals expectedHash exactly; Success or PfxCompareFailed
// (also when the file could not be read).
bool CompareCertificateFileHash(VelkaUtil& util, const std::string& path,
                                const std::string& password, const std::string& expectedHash);

}  // namespace velka
