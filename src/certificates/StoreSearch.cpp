#include "certificates/StoreSearch.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "x509/CertFilter.h"
#include "x509/CertTime.h"

namespace velka {

namespace {

// The same form as the records' validity times, so that the texts compare as times.
std::string LocalTimeText(std::time_t now) {
    std::tm local{};
    std::array<char, 18> buffer{};
    if (::localtime_r(&now, &local) == nullptr ||
        std::strftime(buffer.data(), buffer.size(), "%Y%m%d%H%M%S", &local) == 0) {
        return {};
    }
    return buffer.data();
}

}  // namespace

Result<StoreCandidates> CollectStoreRecords(CertificateStores& stores) {
    StoreCandidates candidates{stores.OpenSystemStore(SystemStore::My), {}};
    if (!candidates.store) {
        return StatusCode::OpenMyStoreFailed;
    }
    for (const StoreCertificate& certificate : candidates.store->Certificates()) {
        if (std::optional<CertRecord> record = DescribeStoreCert(certificate)) {
            candidates.records.push_back(std::move(*record));
        }
    }
    if (candidates.records.empty()) {
        return StatusCode::FilterMatchFailed;
    }
    return candidates;
}

std::optional<CertRecord> DescribeStoreCert(const StoreCertificate& certificate) {
    const X509Ptr decoded = certificate.Decode();
    // A certificate whose validity cannot be read is as unreadable as one that does not decode.
    if (!decoded || !ReadCertTime(X509_get0_notBefore(decoded.get())) ||
        !ReadCertTime(X509_get0_notAfter(decoded.get()))) {
        return std::nullopt;
    }
    CertRecord record;
    DescribeCertificate(decoded.get(), record);
    return record;
}

Result<CertRecord> SelectCertificate(const std::string& filter, std::vector<CertRecord> candidates,
                                     const Clock& clock) {
    if (candidates.empty()) {
        return StatusCode::Exception;
    }
    const std::string now = LocalTimeText(clock());
    // An empty notAfter sorts before every time and so always drops the record; an empty
    // notBefore never does.
    std::erase_if(candidates, [&](const CertRecord& record) {
        return now < record.Get("notBefore") || now > record.Get("notAfter");
    });
    std::erase_if(candidates,
                  [&](const CertRecord& record) { return !MatchesCertFilter(filter, record); });
    // Stable, so certificates that became valid at the same second keep their store order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CertRecord& a, const CertRecord& b) {
                         return a.Get("notBefore") > b.Get("notBefore");
                     });
    if (candidates.empty()) {
        return StatusCode::FilterMatchFailed;
    }
    return std::move(candidates.front());
}

Result<CertRecord> ChooseStoreCertificate(const StoreContext& context, const std::string& filter) {
    const Result<StoreCandidates> candidates = CollectStoreRecords(context.stores);
    if (!candidates) {
        return candidates.Status();
    }
    return SelectCertificate(filter, candidates->records, context.clock);
}

Result<CertInfoDto> GetStoreCertInfo(const StoreContext& context, const std::string& filter) {
    const Result<CertRecord> chosen = ChooseStoreCertificate(context, filter);
    if (!chosen) {
        return chosen.Status();
    }
    return CertInfoDto{chosen->Get("notBefore"), chosen->Get("notAfter"), chosen->Get("serial"),
                       chosen->Get("cn")};
}

}  // namespace velka
