#include "certificates/CertificateFileWriting.h"

#include <vector>

#include "pkcs12/Pkcs12File.h"
#include "support/FileBytes.h"
#include "support/PathText.h"
#include "support/ProtectedFiles.h"
#include "support/ReplaceFile.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

// Throws TextConversionError for a malformed path.
void CreateFoldersAlong(const std::string& path) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // Existing folders, the root and the empty text before a leading '/' may fail: only the
        // file's own creation decides.
        const std::string folder = path.substr(0, slash);
        RequireUtf8(folder);
        CreateProtectedDirectory(folder);
    }
}

// The path as written by the page, checked for a valid conversion, then replaced whole. No
// bytes is a failed write: it would leave an empty certificate file.
bool ReplaceCertificateFile(const std::string& path, std::span<const unsigned char> bytes) {
    if (bytes.empty()) {
        return false;
    }
    try {
        RequireUtf8(path);
        return ReplaceFileAtomically(path, bytes);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Only a wrong password and a serial mismatch are told apart; every other failure is one.
Outcome ChangeCertificateFilePassword(const std::string& path, const std::string& oldPassword,
                                      const std::string& newPassword,
                                      const std::string& expectedSerial) {
    const StatusCode checked = CheckCertificateFile(path, oldPassword, expectedSerial);
    if (checked == StatusCode::PfxWrongPassword || checked == StatusCode::SerialMismatch) {
        return checked;
    }
    if (checked != StatusCode::Success) {
        return StatusCode::PfxPasswordChangeFailed;
    }
    const std::vector<unsigned char> bytes = LoadCertificateFileBytes(path);
    if (bytes.empty()) {
        return StatusCode::PfxPasswordChangeFailed;
    }
    const Pkcs12Opening opening = OpenPkcs12WithPassword(bytes, oldPassword);
    if (opening.code != StatusCode::Success) {
        return opening.code == StatusCode::PfxWrongPassword ? opening.code
                                                            : StatusCode::PfxPasswordChangeFailed;
    }
    if (!ChangePkcs12Password(opening.pkcs12.get(), oldPassword, newPassword)) {
        return StatusCode::PfxPasswordChangeFailed;
    }
    const Pkcs12Der der = SerializePkcs12(opening.pkcs12.get());
    if (der.code != StatusCode::Success || !ReplaceCertificateFile(path, der.bytes)) {
        return StatusCode::PfxPasswordChangeFailed;
    }
    return StatusCode::Success;
}

Outcome WriteCertificateFile(const std::string& path, std::span<const unsigned char> bytes) {
    if (HoldsNul(path)) {
        return StatusCode::FileWriteFailed;  // names no file: nothing is created
    }
    try {
        CreateFoldersAlong(path);
    } catch (const std::exception&) {
        return StatusCode::CreateFolderFailed;
    }
    if (!ReplaceCertificateFile(path, bytes)) {
        return StatusCode::FileWriteFailed;
    }
    return StatusCode::Success;
}

void CreateFolderChain(const std::string& path) {
    if (HoldsNul(path)) {
        return;
    }
    try {
        CreateFoldersAlong(path);
    } catch (const std::exception&) {
        // Nothing to report: a missing folder shows when the file is written.
    }
}

}  // namespace velka
