#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "status/Result.h"

namespace velka {

// Re-protects the certificate file at path under newPassword after proving that oldPassword
// opens it and, when expectedSerial is not empty, that its certificate has that serial. The
// file is replaced whole or not at all. Failures: PfxWrongPassword, SerialMismatch or
// PfxPasswordChangeFailed.
Outcome ChangeCertificateFilePassword(const std::string& path, const std::string& oldPassword,
                                      const std::string& newPassword,
                                      const std::string& expectedSerial);

// Writes certificate-file bytes to path (replacing a file there whole), creating the folders
// along its '/' separators first. Failures: CreateFolderFailed or FileWriteFailed.
Outcome WriteCertificateFile(const std::string& path, std::span<const unsigned char> bytes);

// Creates the folders before each '/' of the path (private, existing ones left alone). A path
// must end with '/' for its last folder to be created. Reports nothing.
void CreateFolderChain(const std::string& path);

}  // namespace velka
