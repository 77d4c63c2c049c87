/*
 * Checks that importing a PKCS#12 file into the user's certificate stores also publishes it to the
 * NSS database in the temporary home. The fixture builds stores whose publisher is
 * SharedNssPublisher(true), and a PKCS#12 of a user certificate with its intermediate and root.
 * The import's status must stay at success whether the database can be written or not.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "StoreFixture.h"
#include "StoreKeyHelpers.h"
#include "certificates/StoreImport.h"
#include "certstore/SharedNssDatabase.h"
#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka {
namespace {

// The user's stores publishing to the NSS database of the temporary home, read back with
// certutil as any other program of the user would.
class SharedNssDatabaseTest : public test::StoreFixture {
  protected:
    // The body runs after chain is built, so params can point at the user certificate and its two
    // authorities.
    SharedNssDatabaseTest()
        : publishing(
              StoreFolder(),
              {.beforeCommit = {}, .keyring = nullptr, .publisher = SharedNssPublisher(true)}) {
        params.entity = &chain.user;
        params.chain = {&chain.intermediate, &chain.root};
    }

    std::string Database() const { return home / ".pki/nssdb"; }

    // certutil's listing: nickname followed by the trust flags.
    std::string Certificates() const {
        return test::RunCommand("certutil -L -d 'sql:" + Database() + "'").output;
    }
    std::string Keys() const {
        // -K lists private keys, and -f /dev/null supplies an empty password file so certutil does
        // not prompt.
        return test::RunCommand("certutil -K -d 'sql:" + Database() + "' -f /dev/null").output;
    }
    static bool Lists(const std::string& listing, const std::string& cn, const std::string& trust) {
        // A listed name is the CN, a space and eight uppercase hex digits in parentheses, then
        // spaces and the trust flags at the end of the line.
        return std::regex_search(listing, std::regex(cn + " \\([0-9A-F]{8}\\) +" + trust + " *\n"));
    }

    // Imports the test PKCS#12 with its password and expects a success status; the result is
    // whether the import itself reported success.
    bool Import(CertificateStores& into) {
        RequestStatus status;
        const bool imported =
            ImportPkcs12ToStores(status, into, test::Pkcs12Bytes(params), L"Pa55word");
        EXPECT_EQ(status.errorCode, 0);
        return imported;
    }

    const test::TestChain chain = test::MakeChain("USER01", "0A1B");
    test::Pkcs12Spec params;
    UserCertificateStores publishing;
};

TEST_F(SharedNssDatabaseTest, ImportPublishesTheUserCertificateWithItsKeyAndCasWithoutTrust) {
    ASSERT_TRUE(Import(publishing));
    ASSERT_TRUE(Import(publishing)) << "a second import finds everything there";
    EXPECT_EQ(test::FileMode(Database()), 0700u);
    const std::string listing = Certificates();
    // The user certificate carries u in all three trust fields; the authorities carry none.
    EXPECT_TRUE(Lists(listing, "USER01", "u,u,u")) << listing;
    EXPECT_TRUE(Lists(listing, "Velka Test Intermediate", ",,")) << listing;
    EXPECT_TRUE(Lists(listing, "Velka Test Root", ",,")) << listing;
    const std::string keys = Keys();
    EXPECT_NE(keys.find("USER01"), std::string::npos) << keys;
    // Once each, found again by content rather than added twice.
    const std::regex nickname("\\([0-9A-F]{8}\\)");
    // Exactly three nicknames after two imports means the second import added nothing.
    EXPECT_EQ(std::distance(std::sregex_iterator(listing.begin(), listing.end(), nickname),
                            std::sregex_iterator()),
              3)
        << listing;
}

TEST_F(SharedNssDatabaseTest, ToolRemovalRemovesCertificateAndKeyThereToo) {
    ASSERT_TRUE(Import(publishing));
    // The tool names the certificate by the lowercase hex SHA-1 of its DER bytes. HOME points the
    // tool at the temporary home, so it sees the same stores and database.
    const std::string sha1 = HexLower(Sha1(CertDer(chain.user.cert.get())));
    const test::CommandResult removed = test::RunCommand(
        "HOME='" + home.path() + "' " VELKA_CERTS_TOOL " remove " + sha1 + " --yes");
    ASSERT_EQ(removed.status, 0) << removed.output;
    const std::string listing = Certificates();
    EXPECT_EQ(listing.find("USER01"), std::string::npos) << listing;
    // Only the user certificate and its key go; the root stays.
    EXPECT_TRUE(Lists(listing, "Velka Test Root", ",,")) << listing;
    EXPECT_EQ(Keys().find("USER01"), std::string::npos) << Keys();
}

TEST_F(SharedNssDatabaseTest, PublishingTurnedOffLeavesTheDatabaseAlone) {
    // When publishing is turned off there is no publisher at all, and the import never creates
    // ~/.pki.
    EXPECT_EQ(SharedNssPublisher(false), nullptr);
    UserCertificateStores quiet(
        StoreFolder(),
        {.beforeCommit = {}, .keyring = nullptr, .publisher = SharedNssPublisher(false)});
    ASSERT_TRUE(Import(quiet));
    EXPECT_FALSE(std::filesystem::exists(home / ".pki"));
}

// A way to spoil the database before the import: a name for the test case and a shell command.
struct UnusableDatabase {
    const char* name;
    const char* prepare;  // shell command run in the home folder
};

class UnusableDatabaseCases : public SharedNssDatabaseTest,
                              public testing::WithParamInterface<UnusableDatabase> {};

// The import still succeeds with a success status and the certificate lands in the My store, but
// nothing reaches the database.
TEST_P(UnusableDatabaseCases, LeaveTheImportsReplyAsItWas) {
    ASSERT_EQ(test::RunCommand("cd '" + home.path() + "' && " + GetParam().prepare).status, 0);
    ASSERT_TRUE(Import(publishing));
    EXPECT_EQ(Held(SystemStore::My).size(), 1u);
    EXPECT_EQ(Certificates().find("USER01"), std::string::npos);
}

// The three cases are a file where the folder should be, a database file of junk, and a database
// protected by a master password. The lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Databases, UnusableDatabaseCases,
    testing::Values(UnusableDatabase{"NotAFolder", "mkdir -p .pki && echo x > .pki/nssdb"},
                    UnusableDatabase{"NotReadable",
                                     "mkdir -p .pki/nssdb && echo broken > .pki/nssdb/cert9.db"},
                    UnusableDatabase{"MasterPassword",
                                     "mkdir -p .pki/nssdb && echo 'master pw' > pw && "
                                     "certutil -N -d sql:.pki/nssdb -f pw"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velka
