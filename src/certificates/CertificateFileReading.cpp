#include "certificates/CertificateFileReading.h"

#include <openssl/err.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "pkcs12/Pkcs12File.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/FileBytes.h"
#include "support/PathText.h"
#include "support/TextEncoding.h"
#include "x509/CertSerial.h"

namespace velka {

namespace {

// Throws for a malformed path, before anything is opened; a failing query counts as absent.
bool IsExistingFile(const std::string& path) {
    RequireUtf8(path);
    if (HoldsNul(path)) {
        return false;
    }
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// The common name as it stands between "/CN=" and the next "/" of the 255-character one-line
// subject; a common name that ends the text is not taken.
std::string OneLineCommonName(const X509* cert) {
    std::vector<char> buffer(256, '\0');
    if (X509_NAME_oneline(X509_get_subject_name(cert), buffer.data(),
                          static_cast<int>(buffer.size())) == nullptr) {
        return {};
    }
    // The first "/CN=" followed by at least one character and a "/" ("/CN=([^/]+)/").
    const std::string text(buffer.data());
    for (size_t at = text.find("/CN="); at != std::string::npos; at = text.find("/CN=", at + 1)) {
        const size_t begin = at + 4;
        const size_t end = text.find('/', begin);
        if (end == std::string::npos) {
            break;
        }
        if (end > begin) {
            return text.substr(begin, end - begin);
        }
    }
    return {};
}

std::string PrintedTime(BIO* bio, const ASN1_TIME* time) {
    BIO_reset(bio);
    if (ASN1_TIME_print(bio, time) != 1) {
        ERR_clear_error();
    }
    std::vector<char> buffer(255);
    const int read = BIO_read(bio, buffer.data(), static_cast<int>(buffer.size()));
    return read > 0 ? std::string(buffer.data(), static_cast<size_t>(read)) : std::string();
}

CertInfoDto FileCertSummary(const X509* cert) {
    CertInfoDto info;
    info.cn = OneLineCommonName(cert);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio) {
        info.notBefore = PrintedTime(bio.get(), X509_get0_notBefore(cert));
        info.notAfter = PrintedTime(bio.get(), X509_get0_notAfter(cert));
    }
    info.serial = SerialHexText(cert);
    return info;
}

struct Pkcs12File {
    std::vector<unsigned char> bytes;
    Pkcs12Ptr pkcs12;
};

// Presence, whole-file read and the PKCS#12 check shared by the Base64 and hash readings.
// NoFile, NoReadPermission (also for any exception after the presence check) or PfxParseFailed
// when a step fails.
Result<Pkcs12File> LoadPkcs12File(const std::string& path) {
    if (!IsExistingFile(path)) {
        return StatusCode::NoFile;
    }
    try {
        std::optional<std::vector<unsigned char>> bytes = ReadWholeFile(path);
        if (!bytes) {
            return StatusCode::NoReadPermission;
        }
        Pkcs12Ptr pkcs12 = DecodePkcs12(*bytes);
        if (!pkcs12) {
            return StatusCode::PfxParseFailed;
        }
        return Pkcs12File{std::move(*bytes), std::move(pkcs12)};
    } catch (const std::exception&) {
        return StatusCode::NoReadPermission;
    }
}

}  // namespace

Result<std::string> ReadCertificateFileBase64(const std::string& path) {
    const Result<Pkcs12File> file = LoadPkcs12File(path);
    if (!file) {
        return file.Status();
    }
    try {
        // The decoded object only proved the structure; the page gets the file as it is.
        return Base64Encode(file->bytes);
    } catch (const std::exception&) {
        return StatusCode::NoReadPermission;
    }
}

Result<CertInfoDto> ReadCertificateFileInfo(const std::string& path, const std::string& password,
                                            std::string* sha256Hex) {
    if (!IsExistingFile(path)) {
        return StatusCode::NoFile;
    }
    std::optional<std::vector<unsigned char>> bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const std::exception&) {
        bytes.reset();
    }
    Pkcs12Ptr pkcs12 = bytes ? DecodePkcs12(*bytes) : nullptr;
    if (!pkcs12) {
        return StatusCode::PfxReadFailed;
    }
    ParsedPkcs12 parsed;
    if (!ParsePkcs12(pkcs12.get(), password, parsed)) {
        ERR_clear_error();
        return StatusCode::PfxWrongPassword;
    }
    if (sha256Hex != nullptr) {
        try {
            *sha256Hex = CertSha256Hex(parsed.cert.get());
        } catch (const std::exception&) {
            sha256Hex->clear();  // no hash: a comparison with it fails
        }
    }
    return FileCertSummary(parsed.cert.get());
}

Result<std::string> ReadCertificateFileHash(const std::string& path, const std::string& password) {
    const Result<Pkcs12File> file = LoadPkcs12File(path);
    if (!file) {
        return file.Status();
    }
    try {
        ParsedPkcs12 parsed;
        if (!ParsePkcs12(file->pkcs12.get(), password, parsed)) {
            // The library's reasons are no business of the standard streams.
            ERR_clear_error();
            return StatusCode::PfxParseFailed;
        }
        return CertSha256Hex(parsed.cert.get());
    } catch (const std::exception&) {
        return StatusCode::NoReadPermission;
    }
}

Outcome CompareCertificateFileHash(const std::string& path, const std::string& password,
                                   const std::string& expectedHash) {
    const Result<std::string> hash = ReadCertificateFileHash(path, password);
    // A file that could not be read matches nothing, not even an empty expected hash.
    const bool equal = hash && *hash == expectedHash;
    return equal ? StatusCode::Success : StatusCode::PfxCompareFailed;
}

}  // namespace velka
