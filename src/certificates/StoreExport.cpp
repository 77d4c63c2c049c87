/*
 * Exports a certificate chosen from the user's "MY" store as password-protected PKCS#12, for use
 * as Base64 text, as a file or as a SHA-256 fingerprint. ExportChosenCertificate does the shared
 * part for all three: it chooses by filter (StoreSearch), exports by the chosen record's
 * thumbprint and serializes to DER. ExportStoreCertPkcs12 copies the one certificate into a memory
 * store, has the store export it and reads the result back with the same password.
 */
#include "certificates/StoreExport.h"

#include <algorithm>

#include "certificates/CertificateFileWriting.h"
#include "pkcs12/Pkcs12File.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"
#include "x509/CertFilter.h"

namespace velka {

namespace {

// The decoded structure serves the fingerprint; the DER bytes serve Base64 and the file.
struct ExportedBytes {
    Pkcs12Ptr pkcs12;
    std::vector<unsigned char> der;
};

// Chooses the certificate by the filter, exports it with its key and encodes the result: the
// first half of every export. On failure the failing step's status.
Result<ExportedBytes> ExportChosenCertificate(const StoreContext& context,
                                              const std::string& filter,
                                              const std::string& password) {
    // A failed choice returns its own status, such as FilterMatchFailed, unchanged.
    const Result<CertRecord> chosen = ChooseStoreCertificate(context, filter);
    if (!chosen) {
        return chosen.Status();
    }
    Result<StoreCertExport> exported =
        ExportStoreCertPkcs12(context.stores, chosen->Get("certHash"), password);
    if (!exported) {
        return exported.Status();
    }
    Pkcs12Der der = SerializePkcs12(exported->pkcs12.get());
    if (der.code != StatusCode::Success) {
        return der.code;
    }
    return ExportedBytes{std::move(exported->pkcs12), std::move(der.bytes)};
}

}  // namespace

Result<StoreCertExport> ExportStoreCertPkcs12(CertificateStores& stores,
                                              const std::string& thumbprint,
                                              const std::string& password) {
    const std::unique_ptr<CertStore> my = stores.OpenSystemStore(SystemStore::My);
    if (!my) {
        return StatusCode::Exception;
    }
    // Both sides are upper-cased, so "ab12…" and "AB12…" match.
    const std::string wanted = ToUpperText(thumbprint);
    const auto& held = my->Certificates();
    const auto found = std::find_if(held.begin(), held.end(), [&](const StoreCertificate& c) {
        const std::vector<unsigned char> property = c.Sha1Thumbprint();
        // A certificate without a thumbprint property never matches, not even an empty thumbprint.
        return !property.empty() && ToUpperText(HexLower(property)) == wanted;
    });
    if (found == held.end()) {
        return StatusCode::Exception;
    }
    StoreCertExport result;
    result.certificate = *found;
    // A memory store holding only this certificate makes the export contain it and its key alone.
    const std::unique_ptr<CertStore> temporary = OpenMemoryStore();
    temporary->AddNewer(*found);

    // Missing bytes mean the store refused the export.
    const std::optional<std::vector<unsigned char>> bytes = stores.ExportPfx(*temporary, password);
    if (!bytes) {
        return StatusCode::KeyNotExportable;
    }
    result.pkcs12 = DecodePkcs12(*bytes);
    if (!result.pkcs12) {
        return StatusCode::Exception;
    }
    ParsedPkcs12 parsed;
    // Reading the export back with the password proves the structure and yields the certificate
    // that the record describes.
    if (!ParsePkcs12(result.pkcs12.get(), password, parsed)) {
        return StatusCode::Exception;
    }
    DescribeCertificate(parsed.cert.get(), result.record);
    return result;
}

Result<std::string> QueryStoreCertPfx(const StoreContext& context, const std::string& filter,
                                      const std::string& password) {
    const Result<ExportedBytes> exported = ExportChosenCertificate(context, filter, password);
    if (!exported) {
        return exported.Status();
    }
    // The serialized DER is encoded, not the store's own export bytes.
    return Base64Encode(exported->der);
}

Outcome ExportStoreCertToFile(const StoreContext& context, const std::string& filter,
                              const std::string& path, const std::string& password) {
    const Result<ExportedBytes> exported = ExportChosenCertificate(context, filter, password);
    if (!exported) {
        return exported.Status();
    }
    // The export succeeded, so the result is WriteCertificateFile's status.
    return WriteCertificateFile(path, exported->der);
}

Result<std::string> GetStoreCertSha256(const StoreContext& context, const std::string& filter,
                                       const std::string& password) {
    const Result<ExportedBytes> exported = ExportChosenCertificate(context, filter, password);
    if (!exported) {
        return exported.Status();
    }
    ParsedPkcs12 parsed;
    // The exported structure is parsed a second time here only to reach its certificate.
    if (!ParsePkcs12(exported->pkcs12.get(), password, parsed)) {
        return StatusCode::PfxParseFailed;
    }
    return CertSha256Hex(parsed.cert.get());
}

Outcome CompareStoreCertHash(const StoreContext& context, const std::string& filter,
                             const std::string& expected, const std::string& password) {
    const Result<std::string> fingerprint = GetStoreCertSha256(context, filter, password);
    // A fingerprint that could not be obtained matches nothing, not even an empty expectation.
    const bool equal = fingerprint && *fingerprint == expected;
    // A mismatch and every failure on the way both give StoreCertNotFound.
    return equal ? StatusCode::Success : StatusCode::StoreCertNotFound;
}

}  // namespace velka
