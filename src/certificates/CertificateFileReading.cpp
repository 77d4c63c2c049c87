#include "certificates/CertificateFileReading.h"

#include <openssl/err.h>

#include <filesystem>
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
// Sets NoFile, NoReadPermission (also for any exception after the presence check) or
// PfxParseFailed and gives nothing when a step fails.
std::optional<Pkcs12File> LoadPkcs12File(RequestStatus& status, const std::string& path) {
    if (!IsExistingFile(path)) {
        status.SetStatus(StatusCode::NoFile);
        return std::nullopt;
    }
    try {
        std::optional<std::vector<unsigned char>> bytes = ReadWholeFile(path);
        if (!bytes) {
            status.SetStatus(StatusCode::NoReadPermission);
            return std::nullopt;
        }
        Pkcs12Ptr pkcs12 = DecodePkcs12(*bytes);
        if (!pkcs12) {
            status.SetStatus(StatusCode::PfxParseFailed);
            return std::nullopt;
        }
        return Pkcs12File{std::move(*bytes), std::move(pkcs12)};
    } catch (const std::exception&) {
        status.SetStatus(StatusCode::NoReadPermission);
        return std::nullopt;
    }
}

}  // namespace

std::string ReadCertificateFileBase64(RequestStatus& status, const std::string& path) {
    status.SetStatus(StatusCode::Success);
    std::optional<Pkcs12File> file = LoadPkcs12File(status, path);
    try {
        // The decoded object only proved the structure; the page gets the file as it is.
        return file ? Base64Encode(file->bytes) : std::string();
    } catch (const std::exception&) {
        status.SetStatus(StatusCode::NoReadPermission);
        return {};
    }
}

std::optional<CertInfoDto> ReadCertificateFileInfo(RequestStatus& status, const std::string& path,
                                                   const std::string& password,
                                                   std::string* sha256Hex) {
    status.SetStatus(StatusCode::Exception);
    if (!IsExistingFile(path)) {
        status.SetStatus(StatusCode::NoFile);
        return std::nullopt;
    }
    std::optional<std::vector<unsigned char>> bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const std::exception&) {
        bytes.reset();
    }
    Pkcs12Ptr pkcs12 = bytes ? DecodePkcs12(*bytes) : nullptr;
    if (!pkcs12) {
        status.SetStatus(StatusCode::PfxReadFailed);
        return std::nullopt;
    }
    ParsedPkcs12 parsed;
    if (!ParsePkcs12(pkcs12.get(), password, parsed)) {
        ERR_clear_error();
        status.SetStatus(StatusCode::PfxWrongPassword);
        return std::nullopt;
    }
    if (sha256Hex != nullptr) {
        try {
            *sha256Hex = CertSha256Hex(parsed.cert.get());
        } catch (const std::exception&) {
            sha256Hex->clear();  // no hash: a comparison with it fails
        }
    }
    CertInfoDto info = FileCertSummary(parsed.cert.get());
    status.SetStatus(StatusCode::Success);
    return info;
}

std::string ReadCertificateFileHash(RequestStatus& status, const std::string& path,
                                    const std::string& password) {
    status.SetStatus(StatusCode::Exception);
    std::optional<Pkcs12File> file = LoadPkcs12File(status, path);
    if (!file) {
        return {};
    }
    try {
        ParsedPkcs12 parsed;
        if (!ParsePkcs12(file->pkcs12.get(), password, parsed)) {
            // The library's reasons are no business of the standard streams.
            ERR_clear_error();
            status.SetStatus(StatusCode::PfxParseFailed);
            return {};
        }
        std::string hash = CertSha256Hex(parsed.cert.get());
        status.SetStatus(StatusCode::Success);
        return hash;
    } catch (const std::exception&) {
        status.SetStatus(StatusCode::NoReadPermission);
        return {};
    }
}

bool CompareCertificateFileHash(RequestStatus& status, const std::string& path,
                                const std::string& password, const std::string& expectedHash) {
    const std::string hash = ReadCertificateFileHash(status, path, password);
    // A file that could not be read matches nothing, not even an empty expected hash.
    const bool equal = status.Succeeded() && hash == expectedHash;
    status.SetStatus(equal ? StatusCode::Success : StatusCode::PfxCompareFailed);
    return equal;
}

}  // namespace velka
