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

std::optional<StoreCandidates> CollectStoreRecords(RequestStatus& status,
                                                   CertificateStores& stores) {
    StoreCandidates candidates{stores.OpenSystemStore(SystemStore::My), {}};
    if (!candidates.store) {
        status.SetStatus(StatusCode::OpenMyStoreFailed);
        return std::nullopt;
    }
    for (const StoreCertificate& certificate : candidates.store->Certificates()) {
        if (std::optional<CertRecord> record = DescribeStoreCert(certificate)) {
            candidates.records.push_back(std::move(*record));
        }
    }
    if (candidates.records.empty()) {
        status.SetStatus(StatusCode::FilterMatchFailed);
        return std::nullopt;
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

std::optional<CertRecord> SelectCertificate(RequestStatus& status, const std::string& filter,
                                            std::vector<CertRecord> candidates,
                                            const Clock& clock) {
    status.SetStatus(StatusCode::Exception);
    if (candidates.empty()) {
        return std::nullopt;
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
        status.SetStatus(StatusCode::FilterMatchFailed);
        return std::nullopt;
    }
    status.SetStatus(StatusCode::Success);
    return std::move(candidates.front());
}

std::optional<CertRecord> ChooseStoreCertificate(RequestStatus& status, const StoreContext& context,
                                                 const std::string& filter) {
    status.SetStatus(StatusCode::Exception);
    const std::optional<StoreCandidates> candidates = CollectStoreRecords(status, context.stores);
    if (!candidates) {
        return std::nullopt;
    }
    return SelectCertificate(status, filter, candidates->records, context.clock);
}

std::optional<CertInfoDto> GetStoreCertInfo(RequestStatus& status, const StoreContext& context,
                                            const std::string& filter) {
    const std::optional<CertRecord> chosen = ChooseStoreCertificate(status, context, filter);
    if (!chosen) {
        return std::nullopt;
    }
    CertInfoDto info{chosen->Get("notBefore"), chosen->Get("notAfter"), chosen->Get("serial"),
                     chosen->Get("cn")};
    status.SetStatus(StatusCode::Success);
    return info;
}

}  // namespace velka
