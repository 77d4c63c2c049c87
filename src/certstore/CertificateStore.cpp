/*
 * Backs OpenMemoryStore with a CertStore that keeps its certificates in a vector in insertion
 * order and writes nothing anywhere, so its contents end with the handle. It adds through the rule
 * of AddNewerCertificate and removes by SHA-1 thumbprint. SystemStoreName maps each SystemStore
 * value to its store name.
 */
#include "certstore/CertificateStore.h"

#include <algorithm>

namespace velka {

namespace {

class MemoryCertStore final : public CertStore {
  public:
    explicit MemoryCertStore(std::vector<StoreCertificate> certificates)
        : certificates_(std::move(certificates)) {}

    const std::vector<StoreCertificate>& Certificates() const override { return certificates_; }

    bool AddNewer(const StoreCertificate& certificate) override {
        return AddNewerCertificate(certificates_, certificate);
    }

    bool Remove(std::span<const unsigned char> sha1Thumbprint) override {
        // Erases every held certificate whose thumbprint equals the given bytes, so duplicates go
        // together; a span of another length never matches, because ranges::equal compares lengths
        // as well.
        return std::erase_if(certificates_, [&](const StoreCertificate& held) {
                   return std::ranges::equal(held.Sha1Thumbprint(), sha1Thumbprint);
               }) > 0;
    }

  private:
    std::vector<StoreCertificate> certificates_;
};

}  // namespace

std::string_view SystemStoreName(SystemStore store) {
    switch (store) {
        case SystemStore::My:
            return "MY";
        case SystemStore::Ca:
            return "CA";
        case SystemStore::Root:
            return "ROOT";
    }
    // Reached only for a value outside the three enumerators, such as a cast integer; the empty
    // view then names no store.
    return {};
}

std::unique_ptr<CertStore> OpenMemoryStore(std::vector<StoreCertificate> certificates) {
    return std::make_unique<MemoryCertStore>(std::move(certificates));
}

}  // namespace velka
