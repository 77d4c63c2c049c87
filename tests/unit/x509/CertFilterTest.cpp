#include <gtest/gtest.h>

#include <stdexcept>

#include "support/TextEncoding.h"
#include "x509/CertFilter.h"

namespace velka {
namespace {

CertRecord UserRecord(const std::string& serial = "0A1B") {
    CertRecord record;
    record.Set("serial", serial);
    record.Set("cn", "TEST USER01");
    record.Set("subject", "C=TW,O=Example Co,OU=Dept,CN=TEST USER01");
    record.Set("issuer", "C=TW,O=Velka CA,CN=Velka Test CA");
    return record;
}

struct FilterCase {
    const char* filter;
    bool passes;
};

class CertFilterCases : public testing::TestWithParam<FilterCase> {};

TEST_P(CertFilterCases, DecidesAsTheFilterLanguageSays) {
    EXPECT_EQ(MatchesCertFilter(GetParam().filter, UserRecord()), GetParam().passes)
        << "filter: \"" << GetParam().filter << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Filters, CertFilterCases,
    testing::Values(
        // No alternative at all selects nothing.
        FilterCase{"", false}, FilterCase{"//", false}, FilterCase{"////", false},
        // Unrecognised conditions always hold, also lower-case prefixes.
        FilterCase{"abc", true}, FilterCase{"x//S_SN=1", true}, FilterCase{"s_sn=FFFF", true},
        // An empty alternative between separators holds.
        FilterCase{"a////b", true},
        // One leading and one trailing separator are dropped.
        FilterCase{"//S_SN=0A1B//", true}, FilterCase{"//S_SN=FFFF//", false},
        // Serial: outer blanks, leading zeros and case do not matter; inner blanks do.
        FilterCase{"S_SN=0A1B", true}, FilterCase{"S_SN= 000a1b ", true},
        FilterCase{"S_SN=0A 1B", false}, FilterCase{"S_SN=00 0A1B", false},
        FilterCase{"S_SN=0A1C", false},
        // Common name: case-sensitive containment, optional leading "|$".
        FilterCase{"S_CN=USER01", true}, FilterCase{"S_CN=user01", false},
        FilterCase{"S_CN=|$USER01", true}, FilterCase{"S_CN=", true},
        // No record carries a class level.
        FilterCase{"S_CL=", true}, FilterCase{"S_CL=2", false},
        // Subject and issuer: the text after the next two characters occurs anywhere.
        FilterCase{"S_O=Example", true}, FilterCase{"S_O=Nowhere", false},
        FilterCase{"S_OU=Dept", true}, FilterCase{"S_OU", true}, FilterCase{"I_O=Velka CA", true},
        FilterCase{"I_O=Example", false},
        // "," needs every condition, "//" either alternative.
        FilterCase{"S_SN=0A1B,S_CN=USER01", true}, FilterCase{"S_SN=0A1B,S_CN=OTHER", false},
        FilterCase{"S_SN=FFFF//S_CN=USER01", true}, FilterCase{"S_SN=FFFF//S_CN=OTHER", false}));

TEST(CertFilter, ZeroSerialMatchesAnyRunOfZeros) {
    EXPECT_TRUE(MatchesCertFilter("S_SN=000", UserRecord("0")));
    EXPECT_FALSE(MatchesCertFilter("S_SN=000", UserRecord("0A1B")));
}

TEST(CertFilter, ShortSubjectOrIssuerConditionIsAnError) {
    for (const char* filter : {"S_", "S_O", "I_x", "S_SN=FFFF//S_"}) {
        try {
            MatchesCertFilter(filter, UserRecord());
            ADD_FAILURE() << filter << " did not throw";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "invalid string position") << filter;
        }
    }
    // An earlier alternative that holds ends the test before the faulty one is read.
    EXPECT_TRUE(MatchesCertFilter("abc//S_", UserRecord()));
}

TEST(CertFilter, RecordIsNotChanged) {
    const CertRecord record = UserRecord();
    CertRecord copy = record;
    MatchesCertFilter("S_SN=0A1B,S_CL=1", copy);
    EXPECT_EQ(copy, record);
}

struct SplitCase {
    const char* text;
    const char* separator;
    std::vector<std::string> pieces;
};

class SplitTextCases : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTextCases, KeepsInnerAndLeadingEmptyPiecesButNoTrailingOne) {
    EXPECT_EQ(SplitText(GetParam().text, GetParam().separator), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SplitTextCases,
    testing::Values(SplitCase{"", "//", {}}, SplitCase{"a", "//", {"a"}},
                    SplitCase{"a//b", "//", {"a", "b"}}, SplitCase{"//a", "//", {"", "a"}},
                    SplitCase{"a//", "//", {"a"}}, SplitCase{"a////b", "//", {"a", "", "b"}},
                    SplitCase{",", ",", {""}}, SplitCase{"S_SN=1,,x", ",", {"S_SN=1", "", "x"}}));

TEST(CertFilter, UpperCasingTouchesAsciiLettersOnly) {
    EXPECT_EQ(ToUpperText(""), "");
    EXPECT_EQ(ToUpperText("0a1b-z\xc3\xa9"), "0A1B-Z\xc3\xa9");
}

}  // namespace
}  // namespace velka
