#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certstore/CertificateStore.h"
#include "status/RequestStatus.h"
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

// Opens "MY" and describes every certificate in it. Nothing, with 1214100 when the store cannot
// be opened or 1214104 when no certificate could be described. Errors thrown while describing
// (DescribeCertificate) leave the operation.
std::optional<StoreCandidates> CollectStoreRecords(RequestStatus& status,
                                                   CertificateStores& stores);

// Describes a store certificate into record: 0 and "成功", or 9999 "例外" with record unchanged
// when its bytes are not a certificate or its validity times cannot be read.
int DescribeStoreCert(RequestStatus& status, const StoreCertificate& certificate,
                      CertRecord& record);

// Among the candidates valid at the clock's now (local time, both bounds inclusive) that pass the
// filter, chooses the one whose validity began last; of equal starts, the earlier in store order.
// Returns and sets 0 with chosen replaced, 9999 for an empty list, or 1214104 when none is left.
int SelectCertificate(RequestStatus& status, const std::string& filter,
                      std::vector<CertRecord> candidates, CertRecord& chosen, const Clock& clock);

// The summary of the chosen certificate of "MY"; nothing on failure, with the status of the
// step that failed.
std::unique_ptr<CertInfoDto> GetStoreCertInfo(RequestStatus& status, const StoreContext& context,
                                              const std::string& filter);

}  // namespace velka
