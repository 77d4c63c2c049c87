/*
 * Tests the certificate tool's command line by calling RunCertTool on the fixture's stores with a
 * scripted console that records output and answers password and confirmation prompts in order.
 * Before each test the fixture writes a PKCS#12 file with a user certificate, its intermediate and
 * its root into the home folder, next to a plain text file. The first test chains import, list,
 * show, export and remove, and each step relies on the stores the previous step left. Other tests
 * check UTF-8 names, ISO 8601 times, the no-keyring note and a table of bad invocations with their
 * exit codes and messages.
 */
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "StoreFixture.h"
#include "StoreKeyHelpers.h"
#include "certtool/CertTool.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::MakePkcs12;

// Answers prompts from a script; running out of answers reads as the end of input.
class ScriptedConsole final : public CertToolConsole {
  public:
    std::ostream& Out() override { return out; }
    std::ostream& Err() override { return err; }
    // Each call takes the front password, so a test scripts one answer per prompt in order; an
    // empty queue gives nullopt, which the "no password given" case relies on.
    std::optional<std::string> ReadPassword(const std::string&) override {
        if (passwords.empty()) {
            return std::nullopt;
        }
        std::string next = passwords.front();
        passwords.pop_front();
        return next;
    }
    bool Confirm(const std::string&) override {
        // An empty queue answers no, so a remove that prompts with nothing scripted is declined
        // and fails.
        const bool yes = !confirmations.empty() && confirmations.front();
        if (!confirmations.empty()) {
            confirmations.pop_front();
        }
        return yes;
    }

    std::ostringstream out;
    std::ostringstream err;
    std::deque<std::string> passwords;
    std::deque<bool> confirmations;
};

class CertToolTest : public test::StoreFixture {
  protected:
    // The file carries the entity together with both CA certificates, so one import fills three
    // stores: MY (with the key), CA and ROOT.
    CertToolTest() {
        test::Pkcs12Spec params;
        params.entity = &chain.user;
        params.chain = {&chain.intermediate, &chain.root};
        test::WriteFileBytes(home / "user.pfx", MakePkcs12(params));
        test::WriteFileBytes(home / "plain.txt", "hello");
    }

    int Run(std::vector<std::string> arguments, ScriptedConsole& console) {
        return RunCertTool(arguments, stores, console);
    }

    // Lowercase hex of the SHA-1 over the DER encoding, the form list prints and the commands
    // accept.
    static std::string Thumbprint(const test::IssuedCert& issued) {
        return HexLower(Sha1(CertDer(issued.cert.get())));
    }

    const test::TestChain chain = test::MakeChain("USER01", "0A1B");
};

TEST_F(CertToolTest, ImportsListsShowsExportsAndRemoves) {
    ScriptedConsole import;
    import.passwords = {"Pa55word"};
    ASSERT_EQ(Run({"import", home / "user.pfx"}, import), kToolSuccess) << import.err.str();

    ScriptedConsole list;
    ASSERT_EQ(Run({"list"}, list), kToolSuccess);
    const std::string listed = list.out.str();
    // Each row starts with the store name padded to six columns, then the thumbprint, two spaces
    // and whether a private key is held; only the user's certificate has one.
    for (const auto& [store, issued, key] : {std::tuple{"MY    ", &chain.user, "yes"},
                                             std::tuple{"CA    ", &chain.intermediate, "no "},
                                             std::tuple{"ROOT  ", &chain.root, "no "}}) {
        EXPECT_NE(listed.find(std::string(store) + Thumbprint(*issued) + "  " + key),
                  std::string::npos)
            << listed;
    }
    EXPECT_NE(listed.find("0A1B  CN=USER01,C=TW\n"), std::string::npos) << listed;

    ScriptedConsole show;
    // Thumbprints as other tools print them work too.
    std::string colons;
    // Builds the uppercase colon form by putting a colon before every third character: "AB12CD"
    // grows A, AB, AB:1, AB:12, AB:12:C, AB:12:CD.
    for (char c : ToUpperText(Thumbprint(chain.user))) {
        colons += (colons.size() % 3 == 2 ? ":" : "") + std::string(1, c);
    }
    ASSERT_EQ(Run({"show", colons}, show), kToolSuccess) << show.err.str();
    EXPECT_NE(show.out.str().find("SHA-256:      " + CertSha256Hex(chain.user.cert.get())),
              std::string::npos);
    EXPECT_NE(show.out.str().find("Private key:  yes, exportable"), std::string::npos);

    ScriptedConsole exported;
    ASSERT_EQ(Run({"export", Thumbprint(chain.user)}, exported), kToolSuccess);
    EXPECT_EQ(exported.out.str(), test::CertToPem(chain.user.cert.get()));

    // A declined confirmation fails the command and leaves the certificate in MY.
    ScriptedConsole declined;
    declined.confirmations = {false};
    EXPECT_EQ(Run({"remove", Thumbprint(chain.user)}, declined), kToolFailure);
    EXPECT_EQ(Held(SystemStore::My).size(), 1u);

    ScriptedConsole confirmed;
    confirmed.confirmations = {true};
    EXPECT_EQ(Run({"remove", Thumbprint(chain.user)}, confirmed), kToolSuccess);
    EXPECT_TRUE(Held(SystemStore::My).empty());

    ScriptedConsole unasked;
    // --yes skips the prompt, so an empty confirmation queue doesn't matter; removing the root
    // leaves the intermediate in CA.
    EXPECT_EQ(Run({"remove", Thumbprint(chain.root), "--yes"}, unasked), kToolSuccess);
    EXPECT_TRUE(Held(SystemStore::Root).empty());
    EXPECT_EQ(Held(SystemStore::Ca).size(), 1u);
}

TEST_F(CertToolTest, ShowsNamesInUtf8AndTimesInIso8601) {
    test::CertSpec params;
    // The expected output prints the RDNs in reverse of this order and escapes the plus in the CN
    // as \+.
    params.subject = {{"C", "TW"}, {"O", "範例公司"}, {"CN", "王小明+1"}};
    params.serialHex = "0C01";
    params.notBefore = test::kStoreNow - 30 * test::kDay;
    params.notAfter = test::kStoreNow + 335 * test::kDay;
    const test::IssuedCert user = test::MakeCertificate(params);
    AddToMy(user);

    ScriptedConsole list;
    ASSERT_EQ(Run({"list"}, list), kToolSuccess);
    EXPECT_NE(list.out.str().find("2025-12-02T12:00:00Z 2026-12-02T12:00:00Z 0C01  "
                                  "CN=王小明\\+1,O=範例公司,C=TW\n"),
              std::string::npos)
        << list.out.str();
    ScriptedConsole show;
    ASSERT_EQ(Run({"show", Thumbprint(user)}, show), kToolSuccess);
    EXPECT_NE(show.out.str().find("Issuer:       CN=王小明\\+1,O=範例公司,C=TW\n"),
              std::string::npos)
        << show.out.str();
    EXPECT_NE(show.out.str().find("Valid to:     2026-12-02T12:00:00Z\n"), std::string::npos);
}

TEST_F(CertToolTest, ListSaysWhenNoKeyringProtectsTheKeys) {
    // While NoSessionBus is in scope, a new store set built on the same folder finds no keyring,
    // and list must open with the note and name store.key in that folder.
    const test::NoSessionBus noBus;
    UserCertificateStores withoutKeyring(StoreFolder());
    ScriptedConsole list;
    ASSERT_EQ(RunCertTool({"list"}, withoutKeyring, list), kToolSuccess);
    EXPECT_TRUE(list.out.str().starts_with("Note: No Secret Service keyring answers"))
        << list.out.str();
    EXPECT_NE(list.out.str().find(StoreFolder() + "/store.key"), std::string::npos);
}

struct ErrorCase {
    std::vector<std::string> arguments;  // "HOME/" stands for the test's home folder
    std::deque<std::string> passwords;
    int exitCode;
    const char* message;
};

class CertToolErrors : public CertToolTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(CertToolErrors, SayWhatIsWrong) {
    std::vector<std::string> arguments = GetParam().arguments;
    // Replaces the five-character "HOME/" prefix with the fixture's home path, so "HOME/user.pfx"
    // becomes home / "user.pfx".
    for (std::string& argument : arguments) {
        if (argument.starts_with("HOME/")) {
            argument = home / argument.substr(5);
        }
    }
    ScriptedConsole console;
    console.passwords = GetParam().passwords;
    EXPECT_EQ(Run(arguments, console), GetParam().exitCode);
    EXPECT_NE(console.err.str().find(GetParam().message), std::string::npos) << console.err.str();
    // Every error case, a failed import included, must leave MY empty.
    EXPECT_TRUE(Held(SystemStore::My).empty());
}

// Forty hex digits make a well-formed SHA-1 thumbprint, so show gets past parsing and fails on the
// lookup with kToolFailure instead of kToolUsage.
const std::string kUnknown(40, '0');

INSTANTIATE_TEST_SUITE_P(
    Commands, CertToolErrors,
    testing::Values(
        ErrorCase{{}, {}, kToolUsage, "no command given"},
        ErrorCase{{"frobnicate"}, {}, kToolUsage, "unknown command \"frobnicate\""},
        ErrorCase{{"show"}, {}, kToolUsage, "wrong number of arguments for show"},
        ErrorCase{{"show", "xyz"}, {}, kToolUsage, "\"xyz\" is not a SHA-1 thumbprint"},
        ErrorCase{{"show", kUnknown}, {}, kToolFailure, "no certificate with the thumbprint"},
        ErrorCase{{"remove", kUnknown, "--force"}, {}, kToolUsage, "unknown option --force"},
        ErrorCase{{"import", "HOME/missing.pfx"}, {}, kToolFailure, "missing.pfx: no such file"},
        ErrorCase{{"import", "HOME/plain.txt"}, {}, kToolFailure, "is not a PKCS#12 (.pfx) file"},
        ErrorCase{{"import", "HOME/user.pfx"}, {"wrong"}, kToolFailure, "wrong password for"},
        ErrorCase{{"import", "HOME/user.pfx"}, {}, kToolFailure, "no password given"}));

}  // namespace
}  // namespace velka
