/*
 * Tests EntryAddress, which appends a fixed query carrying the business number, VerifyNo and
 * IdentifyNo to a base portal address, and NavigateToPortalEntry, which builds such an address
 * from deployment settings and asks the browser view to open it. The tests check the query order,
 * the removal of ASCII and ideographic spaces from the base, a fresh VerifyNo and IdentifyNo on
 * each navigation, and that the log records the steps but not the address.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Fakes.h"
#include "TempHome.h"
#include "TestDeployment.h"
#include "bridge/PortalEntry.h"
#include "portal/PortalAddresses.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::ReadFileBytes;
using test::TempHome;

// The query ends with "IdentifyNo=", so EntryAddress's fourth argument is appended directly after
// it.
constexpr const char* kExpectedQuery =
    "/Velka?openerOrigin=&BusinessNo=12345678&ApiVersion=1.0&HashKeyNo=2&VerifyNo=000000001"
    "&ReturnParams=&MemberNo=&RAFunc=VelkaPFX&IdentifyNo=";

TEST(EntryAddressTest, CarriesTheFixedQueryInOrder) {
    EXPECT_EQ(EntryAddress("https://portal.example/VelkaV2", "12345678", "000000001", "ABC"),
              std::string("https://portal.example/VelkaV2") + kExpectedQuery + "ABC");
}

TEST(EntryAddressTest, StrayBlanksInTheBaseAddressVanish) {
    EXPECT_EQ(
        EntryAddress(" https://portal.\u3000example/Velka V2\u3000 ", "12345678", "000000001", ""),
        std::string("https://portal.example/VelkaV2") + kExpectedQuery);
}

class NavigateTest : public testing::Test {
  protected:
    NavigateTest() {
        Logger::Init(home / ".velkapc/velkapc.log");
        settings =
            test::WriteTestDeployment(home.path(), "https://portal.example:8443", "", "anchor");
    }
    TempHome home;
    DeploymentSettings settings;
    test::FakeBrowserView view;
};

TEST_F(NavigateTest, OpensAFreshEntryAddressEachTime) {
    // The fake view reports failure. The function returns false, but the view still records each
    // navigation.
    view.navigateResult = false;
    EXPECT_FALSE(NavigateToPortalEntry(settings, view));
    EXPECT_FALSE(NavigateToPortalEntry(settings, view));
    ASSERT_EQ(view.navigations.size(), 2u);

    // The settings' base gains the /VelkaV2 path. VerifyNo is nine digits and IdentifyNo is 64
    // uppercase hex characters.
    const std::regex entry(
        "https://portal\\.example:8443/VelkaV2/Velka\\?openerOrigin=&BusinessNo=12345678"
        "&ApiVersion=1\\.0&HashKeyNo=2&VerifyNo=([0-9]{9})&ReturnParams=&MemberNo="
        "&RAFunc=VelkaPFX&IdentifyNo=([0-9A-F]{64})");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(view.navigations[0], first, entry)) << view.navigations[0];
    ASSERT_TRUE(std::regex_match(view.navigations[1], second, entry));
    EXPECT_NE(first[1].str(), second[1].str());
    EXPECT_NE(first[2].str(), second[2].str());
}

TEST_F(NavigateTest, LogsTheStepsButNotTheAddress) {
    NavigateToPortalEntry(settings, view);
    const std::string log = ReadFileBytes(home / ".velkapc/velkapc.log");
    EXPECT_NE(log.find("INFO - 開始導向 Velka 首頁流程"), std::string::npos);
    EXPECT_NE(log.find("INFO - 開始導向 Velka 頁面"), std::string::npos);
    EXPECT_EQ(log.find("IdentifyNo"), std::string::npos);
    // Neither the IdentifyNo field nor the first 8 characters of the test hash key may appear in
    // the log.
    EXPECT_EQ(log.find(std::string(test::kTestHashKey2).substr(0, 8)), std::string::npos);
}

}  // namespace
}  // namespace velka
