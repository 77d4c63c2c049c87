#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certstore/CertificateStore.h"
#include "status/Result.h"
#include "support/Clock.h"
#include "x509/CertInfoDto.h"
#include "x509/CertRecord.h"

namespace velka {

// What the store operations work on: the user's stores, and the clock that decides which
// certificates are valid now.
struct StoreContext {
    CertificateStores& stores;
    Clock clock = SystemClock();
};

// The personal store "MY", open, and the record of each of its certificates that could be
// described, in store order.
struct StoreCandidates {
    std::unique_ptr<CertStore> store;
    std::vector<CertRecord> records;
};

// Opens "MY" and describes every certificate in it. StatusCode::OpenMyStoreFailed when the store
// cannot be opened, StatusCode::FilterMatchFailed when no certificate could be described. Errors
// thrown while describing (DescribeCertificate) leave the operation.
Result<StoreCandidates> CollectStoreRecords(CertificateStores& stores);

// The record of a store certificate; nothing when its bytes are not a certificate or its validity
// times cannot be read.
std::optional<CertRecord> DescribeStoreCert(const StoreCertificate& certificate);

// Among the candidates valid at the clock's now (local time, both bounds inclusive) that pass the
// filter, chooses the one whose validity began last; of equal starts, the earlier in store order.
// StatusCode::Exception for an empty list, StatusCode::FilterMatchFailed when none is left.
Result<CertRecord> SelectCertificate(const std::string& filter, std::vector<CertRecord> candidates,
                                     const Clock& clock);

// The record of the certificate of "MY" that the filter chooses (CollectStoreRecords, then
// SelectCertificate); on failure the status of the step that failed.
Result<CertRecord> ChooseStoreCertificate(const StoreContext& context, const std::string& filter);

// The summary of the chosen certificate of "MY"; on failure the status of the step that failed.
Result<CertInfoDto> GetStoreCertInfo(const StoreContext& context, const std::string& filter);

}  // namespace velka
