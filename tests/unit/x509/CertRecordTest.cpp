/*
 * Tests DescribeCertificate, which fills a CertRecord from an X509 certificate made by the test
 * factory, along with the helpers around it. The cases cover the record as a key-value map, the
 * format of each field, the one-line subject and issuer text, serials as upper-case hex, and
 * NormalizeCertTime. NormalizeCertTime turns ASN.1 times into 14 local digits, or into empty text
 * when the time is unusable, under a time zone set for the test's scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "CertFactory.h"
#include "ScopedTimeZone.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "x509/CertRecord.h"
#include "x509/CertTime.h"

namespace velka {
namespace {

using test::CertSpec;
using test::MakeCertificate;
using test::RawTime;
using test::ScopedTimeZone;

// EXPECT_EQ only records a failure, so the record is returned even when DescribeCertificate
// reports an error.
CertRecord Describe(const CertSpec& params) {
    const test::IssuedCert issued = MakeCertificate(params);
    CertRecord record;
    EXPECT_EQ(DescribeCertificate(issued.cert.get(), record), 0);
    return record;
}

TEST(CertRecord, AbsentKeysReadEmptyAndWritersKeepOtherKeys) {
    CertRecord record;
    EXPECT_EQ(record.Get("classLevel"), "");
    record.Set("mine", "kept");
    CertSpec params;
    params.subject = {{"C", "TW"}, {"O", "Example Co"}, {"OU", "Dept"}, {"CN", "USER01"}};
    const test::IssuedCert issued = MakeCertificate(params);
    ASSERT_EQ(DescribeCertificate(issued.cert.get(), record), 0);
    EXPECT_EQ(record.Get("mine"), "kept");
    // 12 is the caller's "mine" plus the eleven fields checked in the next test, so reading
    // "classLevel" above added no key.
    EXPECT_EQ(record.Fields().size(), 12u);

    const CertRecord copy = record;
    // The copy made before this change keeps "USER01", so records hold their values and do not
    // share them.
    record.Set("cn", "changed");
    EXPECT_EQ(copy.Get("cn"), "USER01");
}

TEST(CertRecord, DescribesEveryFieldInItsFormat) {
    // UTC0 makes the local digits equal the UTC times written into the certificate.
    ScopedTimeZone utc("UTC0");
    CertSpec params;
    params.subject = {{"C", "TW"}, {"O", "Example Co"}, {"OU", "Dept"}, {"CN", "USER01"}};
    params.serialHex = "0A1B";
    params.notBeforeRaw = RawTime{V_ASN1_UTCTIME, "250102030405Z"};
    params.notAfterRaw = RawTime{V_ASN1_GENERALIZEDTIME, "20301231235958Z"};
    const test::IssuedCert issued = MakeCertificate(params);
    CertRecord record;
    ASSERT_EQ(DescribeCertificate(issued.cert.get(), record), 0);

    EXPECT_EQ(record.Get("cn"), "USER01");
    EXPECT_EQ(record.Get("ou"), "Dept");
    EXPECT_EQ(record.Get("o"), "Example Co");
    EXPECT_EQ(record.Get("subject"), "C=TW,O=Example Co,OU=Dept,CN=USER01");
    EXPECT_EQ(record.Get("issuer"), record.Get("subject"));  // self-signed
    EXPECT_EQ(record.Get("serial"), "0A1B");
    // The UTCTime "250102030405Z" becomes year 2025 and is written as 14 digits without the "Z".
    EXPECT_EQ(record.Get("notBefore"), "20250102030405");
    EXPECT_EQ(record.Get("notAfter"), "20301231235958");

    const std::string der = test::CertToDer(issued.cert.get());
    const auto* derBytes = reinterpret_cast<const unsigned char*>(der.data());
    // certHash is the lower-case hex of the SHA-1 of the DER bytes: 20 bytes make 40 characters.
    EXPECT_EQ(record.Get("certHash"), HexLower(Sha1({derBytes, der.size()})));
    EXPECT_EQ(record.Get("certHash").size(), 40u);
    EXPECT_EQ(record.Get("certfinger"), record.Get("certHash"));
    EXPECT_EQ(record.Get("b64Cert"), Base64Encode(der));

    // CertSha256Hex is upper-case instead: 32 bytes make 64 hex digits.
    const std::string sha256 = CertSha256Hex(issued.cert.get());
    EXPECT_EQ(sha256.size(), 64u);
    EXPECT_EQ(sha256.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

struct NameCase {
    const char* label;
    test::NameEntries subject;
    std::string oneLine;
    std::string cn;
};

class CertRecordNames : public testing::TestWithParam<NameCase> {};

TEST_P(CertRecordNames, OneLineFormAndCommonName) {
    CertSpec params;
    params.subject = GetParam().subject;
    // The alternative name is set in every case, and the empty-subject case shows it never enters
    // the subject text.
    params.subjectAltName = "email:user@example.com";
    const CertRecord record = Describe(params);
    EXPECT_EQ(record.Get("subject"), GetParam().oneLine);
    // The factory's certificates are self-signed, so issuer and subject read the same.
    EXPECT_EQ(record.Get("issuer"), GetParam().oneLine);
    EXPECT_EQ(record.Get("cn"), GetParam().cn);
}

// Entries are joined with "," in certificate order, emailAddress stays an ordinary entry, and with
// two CNs the first one is the common name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertRecordNames,
    testing::Values(
        // OpenSSL writes a "/" inside a value as "\/"; that slash becomes "," like every other.
        NameCase{"SlashInsideValue", {{"O", "A/B Co"}, {"CN", "x"}}, "O=A\\,B Co,CN=x", "x"},
        NameCase{"NoCommonName", {{"C", "TW"}, {"O", "Org"}}, "C=TW,O=Org", ""},
        NameCase{"EmailAfterCn",
                 {{"C", "TW"}, {"CN", "Name"}, {"emailAddress", "x@y"}},
                 "C=TW,CN=Name,emailAddress=x@y",
                 "Name"},
        NameCase{"EmptySubjectWithAltName", {}, "", ""},
        NameCase{"FirstOfTwoCommonNames",
                 {{"CN", "first"}, {"CN", "second"}},
                 "CN=first,CN=second",
                 "first"}),
    [](const auto& info) { return std::string(info.param.label); });

struct SerialCase {
    const char* label;
    std::string contentHex;
    bool negative;
    std::string text;
};

class CertRecordSerials : public testing::TestWithParam<SerialCase> {};

TEST_P(CertRecordSerials, UpperCaseHexOfTheMagnitude) {
    CertSpec params;
    params.serialHex = GetParam().contentHex;
    params.negativeSerial = GetParam().negative;
    EXPECT_EQ(Describe(params).Get("serial"), GetParam().text);
}

// Whole content bytes are printed, so "008A01" loses only its zero byte and becomes "8A01", while
// "0A1B" keeps its leading zero digit. A zero serial prints as "0", not "00", and a negative one
// gets a "-" before the magnitude.
INSTANTIATE_TEST_SUITE_P(Cases, CertRecordSerials,
                         testing::Values(SerialCase{"LeadingZeroByteDropped", "008A01", false,
                                                    "8A01"},
                                         SerialCase{"LeadingZeroDigitKept", "0A1B", false, "0A1B"},
                                         SerialCase{"SingleByte", "05", false, "05"},
                                         SerialCase{"Zero", "00", false, "0"},
                                         SerialCase{"Negative", "0A1B", true, "-0A1B"}),
                         [](const auto& info) { return std::string(info.param.label); });

struct TimeCase {
    const char* label;
    const char* zone;
    RawTime time;
    std::string text;
};

class CertTimes : public testing::TestWithParam<TimeCase> {};

TEST_P(CertTimes, NormalisedToLocalDigits) {
    ScopedTimeZone zone(GetParam().zone);
    CertSpec params;
    params.notBeforeRaw = GetParam().time;
    const test::IssuedCert issued = MakeCertificate(params);
    // An unusable time gives empty text, not an exception.
    EXPECT_EQ(NormalizeCertTime(X509_get0_notBefore(issued.cert.get())), GetParam().text);
}

// Two-digit UTCTime years 49 and 50 both land in 2000 onwards. CST-8 is UTC+8, so midnight UTC
// reads 08:00. A "+0800" time of 00:00 is 16:00 UTC on the previous day. In July EST5EDT is on
// daylight time, UTC-4, so 12:00 UTC reads 08:00. Year 1900, a non-digit start, month 13 and text
// after the zone all give empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertTimes,
    testing::Values(
        TimeCase{"UtcYear49", "UTC0", {V_ASN1_UTCTIME, "491231120000Z"}, "20491231120000"},
        TimeCase{"UtcYear50IsNot1950", "UTC0", {V_ASN1_UTCTIME, "500101000000Z"}, "20500101000000"},
        TimeCase{
            "MidnightAtUtc", "UTC0", {V_ASN1_GENERALIZEDTIME, "20250101000000Z"}, "20250101000000"},
        TimeCase{"MidnightAtUtcPlus8",
                 "CST-8",
                 {V_ASN1_GENERALIZEDTIME, "20250101000000Z"},
                 "20250101080000"},
        TimeCase{"FractionalSecondsIgnored",
                 "UTC0",
                 {V_ASN1_GENERALIZEDTIME, "20250101000000.123Z"},
                 "20250101000000"},
        TimeCase{"OffsetApplied", "UTC0", {V_ASN1_UTCTIME, "250101000000+0800"}, "20241231160000"},
        // Certificates must give the seconds; OpenSSL 3.0 read such a time, 3.5 refuses it.
        TimeCase{"UtcWithoutSeconds", "UTC0", {V_ASN1_UTCTIME, "2501010000Z"}, ""},
        TimeCase{"UtcWithoutSecondsWithOffset", "UTC0", {V_ASN1_UTCTIME, "2501010000+0800"}, ""},
        TimeCase{
            "GeneralizedWithoutSeconds", "UTC0", {V_ASN1_GENERALIZEDTIME, "202501010000Z"}, ""},
        TimeCase{"DaylightSavingApplied",
                 "EST5EDT,M3.2.0,M11.1.0",
                 {V_ASN1_GENERALIZEDTIME, "20250701120000Z"},
                 "20250701080000"},
        TimeCase{"Year1900IsUnusable", "UTC0", {V_ASN1_GENERALIZEDTIME, "19001231235959Z"}, ""},
        TimeCase{"NotStartingWithDigits", "UTC0", {V_ASN1_GENERALIZEDTIME, "x0250101000000Z"}, ""},
        TimeCase{"MonthOutOfRange", "UTC0", {V_ASN1_GENERALIZEDTIME, "20251301000000Z"}, ""},
        TimeCase{"TrailingText", "UTC0", {V_ASN1_UTCTIME, "250101000000Zjunk"}, ""},
        // Far longer than any stack a pattern matcher could recurse through.
        TimeCase{"VeryLong",
                 "UTC0",
                 {V_ASN1_GENERALIZEDTIME, "20250101000000." + std::string(100000, '1') + "Z"},
                 "20250101000000"},
        TimeCase{"VeryLongGarbage",
                 "UTC0",
                 {V_ASN1_GENERALIZEDTIME, "20250101000000" + std::string(100000, 'x')},
                 ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velka
