/*
 * Tests how GetStoreCertInfo picks one certificate from the My store. Only certificates valid at
 * kStoreNow count, a filter string narrows them, and of those left the latest notBefore wins; ties
 * go to the entry earlier in the store. ChosenCn turns each call into one string: the chosen cn,
 * or the status code and text in parentheses, so each expectation is a single string compare.
 * Further cases cover unreadable entries, a store that cannot be opened, the summary fields in
 * local time, and SelectCertificate given an empty list.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ReportStatus.h"
#include "ScopedTimeZone.h"
#include "StoreFixture.h"
#include "certstore/StoreFileFormat.h"
#include "status/RequestStatus.h"
#include "support/Digest.h"
#include "support/ReplaceFile.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::IssuedCert;
using test::kDay;
using test::KeyHandling;
using test::kStoreNow;
using test::Report;
using test::UserCertificate;

class StoreSearchTest : public test::StoreFixture {
  protected:
    // The cn of the certificate GetStoreCertInfo chooses, or the status text when none.
    std::string ChosenCn(const std::string& filter = "abc") {
        RequestStatus status;
        const Result<CertInfoDto> info = Report(status, GetStoreCertInfo(context, filter));
        if (!info) {
            // A failure takes the same "(code text)" shape as kNoMatch, so failures and successes
            // are checked by the same EXPECT_EQ.
            return "(" + std::to_string(status.errorCode) + " " + status.errorMsg + ")";
        }
        // A result that still carries a non-zero code fails here, even though its cn is returned.
        EXPECT_EQ(status.errorCode, 0);
        return info->cn;
    }
};

// The status code and text, wrapped as ChosenCn wraps them, that is reported when no certificate
// passes both the validity check and the filter.
constexpr const char* kNoMatch = "(1214104 比對憑證過濾條件失敗)";

TEST_F(StoreSearchTest, EmptyOrExpiredStoreHasNothingToChoose) {
    // An empty store and a store whose only certificate ended a day before kStoreNow give the same
    // status, so expired entries are dropped before choosing.
    EXPECT_EQ(ChosenCn(), kNoMatch);
    AddToMy(UserCertificate("OLD", "01", kStoreNow - 400 * kDay, kStoreNow - kDay));
    EXPECT_EQ(ChosenCn(), kNoMatch);
}

// A validity window, given as offsets in seconds from kStoreNow, and whether a certificate with
// that window counts as valid.
struct ValidityCase {
    std::time_t notBeforeOffset;
    std::time_t notAfterOffset;
    bool valid;
};

class StoreValidityCases : public StoreSearchTest,
                           public testing::WithParamInterface<ValidityCase> {};

TEST_P(StoreValidityCases, BothBoundsCountToTheSecond) {
    // Both bounds are inclusive: a window ending exactly now, or starting exactly now, is valid,
    // while one second past either edge is not.
    AddToMy(UserCertificate("EDGE", "01", kStoreNow + GetParam().notBeforeOffset,
                            kStoreNow + GetParam().notAfterOffset));
    EXPECT_EQ(ChosenCn(), GetParam().valid ? "EDGE" : kNoMatch);
}

// The struct has no name field, so cases are named by index, case0 to case3.
INSTANTIATE_TEST_SUITE_P(Edges, StoreValidityCases,
                         testing::Values(ValidityCase{-kDay, 0, true},     // ends now
                                         ValidityCase{0, kDay, true},      // starts now
                                         ValidityCase{1, kDay, false},     // starts next second
                                         ValidityCase{-kDay, -1, false}),  // ended a second ago
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(StoreSearchTest, LatestStartWinsAndTiesKeepStoreOrder) {
    // All three are added without keys, and all are candidates under the default filter; RECENT,
    // which started a day before now, has the latest notBefore.
    AddToMy(UserCertificate("YEAR AGO", "01", kStoreNow - 365 * kDay), KeyHandling::None);
    AddToMy(UserCertificate("RECENT", "02", kStoreNow - kDay), KeyHandling::None);
    AddToMy(UserCertificate("OLDER", "03", kStoreNow - 400 * kDay), KeyHandling::None);
    EXPECT_EQ(ChosenCn(), "RECENT");
    // The filter drops the recent one; of the rest, the later start wins.
    EXPECT_EQ(ChosenCn("S_SN=01//S_SN=03"), "YEAR AGO");

    // Both twins start two days before now. TWIN 2 is added first and wins, although its serial 05
    // and its name both sort after TWIN 1's.
    AddToMy(UserCertificate("TWIN 2", "05", kStoreNow - 2 * kDay), KeyHandling::None);
    AddToMy(UserCertificate("TWIN 1", "04", kStoreNow - 2 * kDay), KeyHandling::None);
    EXPECT_EQ(ChosenCn("S_CN=TWIN"), "TWIN 2");
}

TEST_F(StoreSearchTest, FilterThatSelectsNothing) {
    AddToMy(UserCertificate("USER01", "0A1B"));
    // An empty filter matches nothing rather than everything.
    EXPECT_EQ(ChosenCn(""), kNoMatch);
    EXPECT_EQ(ChosenCn("S_CN=USER02"), kNoMatch);
    // The value differs from serial 0A1B only by a leading space, leading zeros and lower case,
    // and it still matches.
    EXPECT_EQ(ChosenCn("S_SN= 00a1b"), "USER01");
    // A bare "S_" prefix makes the call throw std::out_of_range instead of reporting a status.
    EXPECT_THROW(ChosenCn("S_"), std::out_of_range);
}

TEST_F(StoreSearchTest, SummaryOfTheChosenCertificateInLocalTime) {
    // The TZ string CST-8 puts local time eight hours ahead of UTC. A notBefore at midnight UTC is
    // therefore reported as 080000, and notAfter 365 days later reads the same.
    const test::ScopedTimeZone taipei("CST-8");
    const std::time_t midnightUtc = 1767225600;  // 2026-01-01 00:00:00 UTC
    AddToMy(UserCertificate("USER01", "0A1B", midnightUtc, midnightUtc + 365 * kDay),
            KeyHandling::None);
    RequestStatus status;
    const Result<CertInfoDto> info = Report(status, GetStoreCertInfo(context, "S_CN=USER01"));
    ASSERT_TRUE(info);
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(status.errorMsg, "成功");
    EXPECT_EQ(info->notBefore, "20260101080000");
    EXPECT_EQ(info->notAfter, "20270101080000");
    EXPECT_EQ(info->serial, "0A1B");
    EXPECT_EQ(info->cn, "USER01");
}

TEST_F(StoreSearchTest, UnreadableEntriesAreSkipped) {
    const IssuedCert user = UserCertificate("USER01", "0A1B");
    // The first entry holds bytes that do not parse as a certificate, placed ahead of a real
    // certificate.
    const std::vector<StoreCertificate> entries{StoreCertificate({0x30, 0x03, 0x02, 0x01, 0x01}),
                                                StoreCertificate(CertDer(user.cert.get()))};
    // Opening My first makes the store's files exist before MY.store is replaced.
    ASSERT_TRUE(stores.OpenSystemStore(SystemStore::My));
    ASSERT_TRUE(ReplaceFileAtomically(StoreFolder() + "/MY.store", SerializeStoreFile(entries)));
    EXPECT_EQ(ChosenCn(), "USER01");

    RequestStatus status;
    const Result<StoreCandidates> candidates = Report(status, CollectStoreRecords(stores));
    ASSERT_TRUE(candidates);
    // CollectStoreRecords skips the unreadable entry instead of failing, which leaves one record.
    EXPECT_EQ(candidates->records.size(), 1u);

    ASSERT_TRUE(
        ReplaceFileAtomically(StoreFolder() + "/MY.store", SerializeStoreFile({entries.front()})));
    // A store that holds only the unreadable entry behaves like an empty one.
    EXPECT_EQ(ChosenCn(), kNoMatch);
}

TEST_F(StoreSearchTest, PersonalStoreThatCannotBeOpened) {
    // A plain file where the store folder is expected stops My from opening, which gets its own
    // code instead of the no-match status.
    test::WriteFileBytes(home / ".velkapc", "not a folder");
    EXPECT_EQ(ChosenCn(), "(1214100 開啟IE 個人憑證儲存區失敗)");
}

TEST(SelectCertificate, EmptyListIsAnException) {
    RequestStatus status;
    // Given an empty list directly, SelectCertificate returns no result and code 9999, unlike
    // GetStoreCertInfo, which reports an empty store as no match.
    EXPECT_FALSE(Report(status, SelectCertificate("abc", {}, [] { return kStoreNow; })));
    EXPECT_EQ(status.errorCode, 9999);
}

}  // namespace
}  // namespace velka
