/*
 * Tests the entry check against a query produced by the client's own code: a new verify number,
 * the client's identify number and its entry address, parsed back the way httplib parses requests.
 * It also checks that RenderEntryPage keeps query text from closing the script element. Finally it
 * checks that OpenDemoFolder creates private files, returns the same material when opened again,
 * and regenerates it when a file is corrupted.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "DemoFolder.h"
#include "EntryPage.h"
#include "TempHome.h"
#include "portal/IdentifyNumbers.h"
#include "portal/PortalAddresses.h"
#include "status/RequestStatus.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

// Fixed materials without certificates, enough for the entry check. Each key is 33 characters, the
// length the DemoFolder test expects of a generated key.
demo::DemoMaterials Deployment() {
    demo::DemoMaterials materials;
    materials.businessNo = "80000001";
    materials.hashKey1 = SecretText("0123456789ABCDEF0123456789ABCDEF0");
    materials.hashKey2 = SecretText("FEDCBA9876543210FEDCBA9876543210F");
    return materials;
}

// The query of the address the client opens, built by the client's own code.
httplib::Params ClientEntryQuery(const demo::DemoMaterials& materials, const SecretText& key) {
    const std::string verifyNo = NewEntryVerifyNo();
    RequestStatus status;
    const std::string identifyNo =
        ComputeIdentifyNo(materials.businessNo, verifyNo, "1.0", "2", key, "", status);
    const std::string address =
        EntryAddress("https://127.0.0.1/VelkaV2", materials.businessNo, verifyNo, identifyNo);
    httplib::Params params;
    // Only the text after "?" is parsed, giving the same parameters a request to that address
    // would carry.
    httplib::detail::parse_query_text(address.substr(address.find('?') + 1), params);
    return params;
}

TEST(EntryCheck, RecognisesTheClientsIdentifyNumber) {
    const auto materials = Deployment();
    const auto entry =
        demo::CheckEntryQuery(ClientEntryQuery(materials, materials.hashKey2), materials);
    EXPECT_TRUE(entry["identifyNoMatches"].get<bool>());
    EXPECT_TRUE(entry["businessNoMatches"].get<bool>());
    EXPECT_EQ(entry["hashKeyNo"], "2");
}

TEST(EntryCheck, RejectsANumberMadeWithAnotherKeyOrForAnotherFirm) {
    const auto materials = Deployment();
    auto entry = demo::CheckEntryQuery(ClientEntryQuery(materials, materials.hashKey1), materials);
    EXPECT_FALSE(entry["identifyNoMatches"].get<bool>());

    auto query = ClientEntryQuery(materials, materials.hashKey2);
    // The portal recomputes with the query's business number, so changing it alone breaks both the
    // business-number check and the identify-number check.
    query.find("BusinessNo")->second = "80000002";
    entry = demo::CheckEntryQuery(query, materials);
    EXPECT_FALSE(entry["identifyNoMatches"].get<bool>());
    EXPECT_FALSE(entry["businessNoMatches"].get<bool>());
}

TEST(EntryPage, QueryTextCannotCloseTheScriptItLandsIn) {
    const std::string page =
        demo::RenderEntryPage("<script>window.VELKA_ENTRY = /*ENTRY*/null;</script>",
                              {{"verifyNo", "</script><script>alert(1)</script>"}});
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
    EXPECT_NE(page.find(R"(\u003c/script>\u003cscript>alert(1)\u003c/script>)"), std::string::npos);
    // The last "</script>" must be the template's own closing tag: its 9 characters end the page.
    EXPECT_EQ(page.rfind("</script>"), page.size() - 9);
}

TEST(DemoFolder, KeepsWhatItMadeAndReplacesWhatIsBroken) {
    test::TempHome home;
    const std::string folder = home / "demo";
    const auto first = demo::OpenDemoFolder(folder);
    EXPECT_EQ(test::FileMode(folder), 0700u);
    EXPECT_EQ(test::FileMode(folder + "/portal-ca.key"), 0600u);
    EXPECT_EQ(test::FileMode(folder + "/deployment.json"), 0600u);
    // The DemoFolder test expects a generated hash key to have 33 characters.
    EXPECT_EQ(first.hashKey2.reveal().size(), 33u);

    const auto again = demo::OpenDemoFolder(folder);
    EXPECT_EQ(again.hashKey2.reveal(), first.hashKey2.reveal());
    EXPECT_EQ(X509_cmp(again.portalCa.cert.get(), first.portalCa.cert.get()), 0);

    // Corrupting server.key alone makes the next open renew the deployment as well: hashKey2
    // changes, not just the key file.
    test::WriteFileBytes(folder + "/server.key", "not a key");
    const auto renewed = demo::OpenDemoFolder(folder);
    EXPECT_NE(renewed.hashKey2.reveal(), first.hashKey2.reveal());
    EXPECT_NE(test::ReadFileBytes(folder + "/server.key"), "not a key");
}

}  // namespace
}  // namespace velka
