/*
 * Checks the two JSON forms of a CertInfoDto. CertInfoJsonText writes the members in declaration
 * order with ", " and ": " separators, while the library's own dump sorts keys by bytes and adds
 * no spaces. Quotes, control bytes and non-ASCII text must come back unchanged through parse, and
 * invalid UTF-8 throws TextConversionError.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/FatalError.h"
#include "x509/CertInfoDto.h"

namespace velka {
namespace {

TEST(CertInfoJsonText, ExactShapeInMemberOrder) {
    const CertInfoDto info{"Jan  2 03:04:05 2025 GMT", "Dec 31 23:59:58 2030 GMT", "8A01",
                           "王小明"};
    EXPECT_EQ(CertInfoJsonText(nlohmann::json(info)),
              "{\"notBefore\": \"Jan  2 03:04:05 2025 GMT\", \"notAfter\": "
              "\"Dec 31 23:59:58 2030 GMT\", \"serial\": \"8A01\", \"cn\": \"王小明\"}");
}

TEST(CertInfoJsonText, ReplyObjectHasTheSameMembersInByteOrder) {
    const CertInfoDto info{"20250102110405", "20301231235958", "8A01", "王小明"};
    // The default nlohmann::json object keeps keys sorted, so "cn" comes first and "serial" last.
    EXPECT_EQ(nlohmann::json(info).dump(),
              R"({"cn":"王小明","notAfter":"20301231235958","notBefore":"20250102110405",)"
              R"("serial":"8A01"})");
}

TEST(CertInfoJsonText, AnyValueGivesValidJson) {
    const std::string awkward = std::string("a\"b\\c/d\n\t\x01\x1f", 12) + "é";
    const CertInfoDto info{awkward, "", "", "\"quoted\""};
    const nlohmann::json parsed = nlohmann::json::parse(CertInfoJsonText(nlohmann::json(info)));
    EXPECT_EQ(parsed.at("notBefore"), awkward);
    EXPECT_EQ(parsed.at("notAfter"), "");
    EXPECT_EQ(parsed.at("cn"), "\"quoted\"");
}

TEST(CertInfoJsonText, InvalidUtf8Throws) {
    EXPECT_THROW(CertInfoJsonText(nlohmann::json(CertInfoDto{"", "", "", "\xff"})),
                 TextConversionError);
}

}  // namespace
}  // namespace velka
