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
    CertRecord scratch;
    for (const StoreCertificate& certificate : candidates.store->Certificates()) {
        if (DescribeStoreCert(status, certificate, scratch) == 0) {
            candidates.records.push_back(scratch);
        }
    }
    if (candidates.records.empty()) {
        status.SetStatus(StatusCode::FilterMatchFailed);
        return std::nullopt;
    }
    return candidates;
}

int DescribeStoreCert(RequestStatus& status, const StoreCertificate& certificate,
                      CertRecord& record) {
    status.SetStatus(StatusCode::Exception);
    const X509Ptr decoded = certificate.Decode();
    // A certificate whose validity cannot be read is as unreadable as one that does not decode.
    if (!decoded || !ReadCertTime(X509_get0_notBefore(decoded.get())) ||
        !ReadCertTime(X509_get0_notAfter(decoded.get()))) {
        return status.errorCode;
    }
    DescribeCertificate(decoded.get(), record);
    status.SetStatus(StatusCode::Success);
    return status.errorCode;
}

int SelectCertificate(RequestStatus& status, const std::string& filter,
                      std::vector<CertRecord> candidates, CertRecord& chosen, const Clock& clock) {
    status.SetStatus(StatusCode::Exception);
    if (candidates.empty()) {
        return status.errorCode;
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
        return status.errorCode;
    }
    chosen = std::move(candidates.front());
    status.SetStatus(StatusCode::Success);
    return status.errorCode;
}

std::unique_ptr<CertInfoDto> GetStoreCertInfo(RequestStatus& status, const StoreContext& context,
                                              const std::string& filter) {
    status.SetStatus(StatusCode::Exception);
    const std::optional<StoreCandidates> candidates = CollectStoreRecords(status, context.stores);
    if (!candidates) {
        return nullptr;
    }
    CertRecord chosen;
    if (SelectCertificate(status, filter, candidates->records, chosen, context.clock) != 0) {
        return nullptr;
    }
    auto info = std::make_unique<CertInfoDto>(CertInfoDto{
        chosen.Get("notBefore"), chosen.Get("notAfter"), chosen.Get("serial"), chosen.Get("cn")});
    status.SetStatus(StatusCode::Success);
    return info;
}

}  // namespace velka
