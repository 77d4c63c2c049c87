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

bool ImportPkcs12ToStores(RequestStatus& status, CertificateStores& stores,
                          std::span<const unsigned char> pkcs12, const std::string& password) {
    status.SetStatus(StatusCode::Exception);
    // Replacing a held key first, keeping it when that fails; the file is decoded only once.
    const std::unique_ptr<CertStore> imported = stores.ImportPfx(
        pkcs12, password,
        {.overwriteExistingKeys = true, .exportableKeys = true, .retryWithoutOverwrite = true});
    if (!imported) {
        status.SetStatus(StatusCode::PfxWrongPassword);
        return false;
    }
    std::map<SystemStore, std::unique_ptr<CertStore>> targets;
    for (const StoreOpening& opening : kImportStores) {
        std::unique_ptr<CertStore>& target = targets[opening.store];
        target = stores.OpenSystemStore(opening.store);
        if (!target) {
            status.SetStatus(opening.failure);
            return false;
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
    status.SetStatus(StatusCode::Success);
    return true;
}

bool ImportCertificateFileToStore(RequestStatus& status, CertificateStores& stores,
                                  const std::string& path, const std::string& password) {
    status.SetStatus(StatusCode::Exception);
    try {
        const UniqueFd file = OpenProtectedFile(path);
        if (!file) {
            status.SetStatus(StatusCode::PfxReadFailed);
            return false;
        }
        struct stat st = {};
        const bool regular = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
        const std::optional<std::vector<unsigned char>> bytes =
            regular ? ReadOpenFile(file.get()) : std::nullopt;
        if (!bytes) {
            status.SetStatus(StatusCode::PfxReadFailed);
            return false;
        }
        return ImportPkcs12ToStores(status, stores, *bytes, password);
    } catch (const std::exception&) {
        status.SetStatus(StatusCode::Exception);
        return false;
    }
}

}  // namespace velka
