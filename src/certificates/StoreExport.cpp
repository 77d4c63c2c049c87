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

struct ExportedBytes {
    Pkcs12Ptr pkcs12;
    std::vector<unsigned char> der;
};

// Chooses the certificate by the filter, exports it with its key and encodes the result: the
// first half of every export. Nothing, with the failing step's status, on failure.
std::optional<ExportedBytes> ExportChosenCertificate(RequestStatus& status,
                                                     const StoreContext& context,
                                                     const std::string& filter,
                                                     const std::string& password) {
    const std::optional<CertRecord> chosen = ChooseStoreCertificate(status, context, filter);
    if (!chosen) {
        return std::nullopt;
    }
    StoreCertExport exported =
        ExportStoreCertPkcs12(status, context.stores, chosen->Get("certHash"), password);
    if (!status.Succeeded()) {
        return std::nullopt;
    }
    Pkcs12Der der = SerializePkcs12(exported.pkcs12.get());
    if (der.code != StatusCode::Success) {
        status.SetStatus(der.code);
        return std::nullopt;
    }
    return ExportedBytes{std::move(exported.pkcs12), std::move(der.bytes)};
}

}  // namespace

StoreCertExport ExportStoreCertPkcs12(RequestStatus& status, CertificateStores& stores,
                                      const std::string& thumbprint, const std::string& password) {
    status.SetStatus(StatusCode::Exception);
    StoreCertExport result;
    const std::unique_ptr<CertStore> my = stores.OpenSystemStore(SystemStore::My);
    if (!my) {
        return result;
    }
    const std::string wanted = ToUpperText(thumbprint);
    const auto& held = my->Certificates();
    const auto found = std::find_if(held.begin(), held.end(), [&](const StoreCertificate& c) {
        const std::vector<unsigned char> property = c.Sha1Thumbprint();
        return !property.empty() && ToUpperText(HexLower(property)) == wanted;
    });
    if (found == held.end()) {
        return result;
    }
    result.certificate = *found;
    const std::unique_ptr<CertStore> temporary = OpenMemoryStore();
    temporary->AddNewer(*found);

    const std::optional<std::vector<unsigned char>> bytes = stores.ExportPfx(*temporary, password);
    if (!bytes) {
        status.SetStatus(StatusCode::KeyNotExportable);
        return result;
    }
    result.pkcs12 = DecodePkcs12(*bytes);
    if (!result.pkcs12) {
        return result;
    }
    ParsedPkcs12 parsed;
    if (ParsePkcs12(result.pkcs12.get(), password, parsed)) {
        DescribeCertificate(parsed.cert.get(), result.record);
        status.SetStatus(StatusCode::Success);
    }
    return result;
}

std::string QueryStoreCertPfx(RequestStatus& status, const StoreContext& context,
                              const std::string& filter, const std::string& password) {
    const std::optional<ExportedBytes> exported =
        ExportChosenCertificate(status, context, filter, password);
    return exported ? Base64Encode(exported->der) : std::string();
}

void ExportStoreCertToFile(RequestStatus& status, const StoreContext& context,
                           const std::string& filter, const std::string& path,
                           const std::string& password) {
    const std::optional<ExportedBytes> exported =
        ExportChosenCertificate(status, context, filter, password);
    if (exported) {
        WriteCertificateFile(status, path, exported->der);
    }
}

std::string GetStoreCertSha256(RequestStatus& status, const StoreContext& context,
                               const std::string& filter, const std::string& password) {
    const std::optional<ExportedBytes> exported =
        ExportChosenCertificate(status, context, filter, password);
    if (!exported) {
        return {};
    }
    ParsedPkcs12 parsed;
    if (!ParsePkcs12(exported->pkcs12.get(), password, parsed)) {
        status.SetStatus(StatusCode::PfxParseFailed);
        return {};
    }
    return CertSha256Hex(parsed.cert.get());
}

bool CompareStoreCertHash(RequestStatus& status, const StoreContext& context,
                          const std::string& filter, const std::string& expected,
                          const std::string& password) {
    const std::string fingerprint = GetStoreCertSha256(status, context, filter, password);
    // A fingerprint that could not be obtained matches nothing, not even an empty expectation.
    const bool equal = !fingerprint.empty() && fingerprint == expected;
    status.SetStatus(equal ? StatusCode::Success : StatusCode::StoreCertNotFound);
    return equal;
}

}  // namespace velka
