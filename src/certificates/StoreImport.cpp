#include "certificates/StoreImport.h"

#include <sys/stat.h>

#include <array>
#include <map>
#include <vector>

#include "support/FileBytes.h"
#include "support/ProtectedFiles.h"
#include "x509/CertificateKind.h"

namespace velka {

namespace {

SystemStore TargetStore(CertificateKind kind) {
    switch (kind) {
        case CertificateKind::Ca:
            return SystemStore::Ca;
        case CertificateKind::Root:
            return SystemStore::Root;
        case CertificateKind::EndEntity:
            break;
    }
    return SystemStore::My;
}

struct StoreOpening {
    SystemStore store;
    StatusCode failure;
};

// Opened in this order; the first that fails ends the import.
constexpr std::array kImportStores{
    StoreOpening{SystemStore::My, StatusCode::OpenMyStoreFailed},
    StoreOpening{SystemStore::Ca, StatusCode::OpenCaStoreFailed},
    StoreOpening{SystemStore::Root, StatusCode::OpenRootStoreFailed},
};

}  // namespace

Outcome ImportPkcs12ToStores(CertificateStores& stores, std::span<const unsigned char> pkcs12,
                             const std::string& password) {
    // Replacing a held key first, keeping it when that fails; the file is decoded only once.
    const std::unique_ptr<CertStore> imported = stores.ImportPfx(
        pkcs12, password,
        {.overwriteExistingKeys = true, .exportableKeys = true, .retryWithoutOverwrite = true});
    if (!imported) {
        return StatusCode::PfxWrongPassword;
    }
    std::map<SystemStore, std::unique_ptr<CertStore>> targets;
    for (const StoreOpening& opening : kImportStores) {
        std::unique_ptr<CertStore>& target = targets[opening.store];
        target = stores.OpenSystemStore(opening.store);
        if (!target) {
            return opening.failure;
        }
    }
    // One change of the stores for the whole file: a file of many certificates must not lock,
    // read and rewrite a store once per certificate. A failed add is silent, as one by one.
    std::map<SystemStore, std::vector<StoreCertificate>> additions;
    for (const StoreCertificate& certificate : imported->Certificates()) {
        if (const X509Ptr decoded = certificate.Decode()) {
            additions[TargetStore(ClassifyCertificate(decoded.get()))].push_back(certificate);
        }
    }
    stores.AddNewerToSystemStores(additions);
    return StatusCode::Success;
}

Outcome ImportCertificateFileToStore(CertificateStores& stores, const std::string& path,
                                     const std::string& password) {
    try {
        const UniqueFd file = OpenProtectedFile(path);
        if (!file) {
            return StatusCode::PfxReadFailed;
        }
        struct stat st = {};
        const bool regular = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
        const std::optional<std::vector<unsigned char>> bytes =
            regular ? ReadOpenFile(file.get()) : std::nullopt;
        if (!bytes) {
            return StatusCode::PfxReadFailed;
        }
        return ImportPkcs12ToStores(stores, *bytes, password);
    } catch (const std::exception&) {
        // Whatever else fails on the way fails this import, not the application.
        return StatusCode::Exception;
    }
}

}  // namespace velka
