#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "certificates/StoreSearch.h"
#include "support/OpenSslPtr.h"
#include "x509/CertRecord.h"

namespace velka {

// Passwords here are the page's UTF-8 texts. The store protects the exported structure with
// the same password that OpenSSL then opens it with.

struct StoreCertExport {
    Pkcs12Ptr pkcs12;                             // owned by the caller
    std::optional<StoreCertificate> certificate;  // the store certificate found
    CertRecord record;                            // of the certificate that came out
};

// Exports the certificate of "MY" with this SHA-1 thumbprint (hex, any case) and its private
// key as PKCS#12 protected by the password, and reads it back. Succeeds when it was read and
// described; StatusCode::KeyNotExportable when the store refused the export (no private key, or
// one not exportable), StatusCode::Exception for every other failure.
Result<StoreCertExport> ExportStoreCertPkcs12(CertificateStores& stores,
                                              const std::string& thumbprint,
                                              const std::string& password);

// The chosen certificate (StoreSearch) with its key as password-protected PKCS#12, in Base64.
Result<std::string> QueryStoreCertPfx(const StoreContext& context, const std::string& filter,
                                      const std::string& password);

// Writes the same PKCS#12 bytes to path (WriteCertificateFile); its status, or that of the
// export that failed.
Outcome ExportStoreCertToFile(const StoreContext& context, const std::string& filter,
                              const std::string& path, const std::string& password);

// CertSha256Hex of the exported certificate (64 upper-case hex digits); StatusCode::PfxParseFailed
// when the exported structure does not parse.
Result<std::string> GetStoreCertSha256(const StoreContext& context, const std::string& filter,
                                       const std::string& password);

// Succeeds when the chosen certificate's fingerprint is exactly expected (case-sensitive);
// StatusCode::StoreCertNotFound whatever failed on the way.
Outcome CompareStoreCertHash(const StoreContext& context, const std::string& filter,
                             const std::string& expected, const std::string& password);

}  // namespace velka
