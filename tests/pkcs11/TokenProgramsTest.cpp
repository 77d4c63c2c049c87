// The token as other programs of the user see it: pkcs11-tool and p11tool (through p11-kit's
// proxy) load the built module, list the store's objects and sign and decrypt with its keys;
// OpenSSL checks every result against the certificate's public key. Run through
// tests/scripts/with-secret-service: the keys open with the store key in a real keyring.
#include <unistd.h>

#include <filesystem>

#include "StoreKeyHelpers.h"
#include "TokenFixture.h"

namespace velka::test {
namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class TokenProgramsTest : public TokenFixture {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FillStoreInTheKeyring());
        WriteCertificateFiles();
        for (const char* name : {"rsa", "ec"}) {
            ASSERT_EQ(RunCommand("openssl x509 -pubkey -noout -in " + home / name + ".pem > " +
                                 home / name + ".pub")
                          .status,
                      0);
        }
        WriteFileBytes(home / "data", "the text the user signs\n");
        ASSERT_EQ(RunCommand("openssl dgst -sha256 -binary " + home / "data" + " > " +
                             home / "data.sha256")
                      .status,
                  0);
    }

    std::string Tool() const { return std::string("pkcs11-tool --module ") + VELKA_PKCS11_MODULE; }
};

TEST_F(TokenProgramsTest, ToolListsTheCertificatesAndAKeyPairForEachKeyTheStoreHolds) {
    const std::map<std::string, std::string> before = StoreSnapshot();
    const CommandResult listed = RunWithModule(Tool() + " --list-objects");
    ASSERT_EQ(listed.status, 0) << listed.output;
    // Three of "MY" and the CA of "CA"; key objects only for the two keys the store holds.
    EXPECT_EQ(Count(listed.output, "Certificate Object"), 4u) << listed.output;
    EXPECT_EQ(Count(listed.output, "Private Key Object"), 2u) << listed.output;
    EXPECT_EQ(Count(listed.output, "Public Key Object"), 2u) << listed.output;
    for (const std::string label :
         {"RSA User", "EC User", "No Key User", "Velka Test Intermediate"}) {
        EXPECT_NE(listed.output.find("label:      " + label), std::string::npos) << label;
    }
    // Each key pair carries the identifier of its certificate, as NSS computes it.
    for (X509* certificate : {chain.user.cert.get(), ecUser.cert.get()}) {
        EXPECT_EQ(Count(listed.output, "ID:         " + KeyIdHex(certificate)), 3u)
            << listed.output;
    }
    EXPECT_EQ(Count(listed.output, "Access:     sensitive\n"), 2u) << listed.output;
    EXPECT_EQ(StoreSnapshot(), before);
}

struct SignCase {
    const char* mechanism;
    bool ec;
    const char* options;
    const char* input;   // "data", or "data.sha256" for a mechanism that signs a hash
    const char* verify;  // openssl arguments before -pubin: the public key and the signature follow
};

class TokenSignTest : public TokenProgramsTest, public testing::WithParamInterface<SignCase> {};

TEST_P(TokenSignTest, SignatureVerifiesWithTheCertificatesPublicKey) {
    const SignCase& c = GetParam();
    const std::string pub = home / (c.ec ? "ec.pub" : "rsa.pub");
    const std::string id = KeyIdHex(c.ec ? ecUser.cert.get() : chain.user.cert.get());
    const CommandResult signedBy =
        RunWithModule(Tool() + " --sign -m " + c.mechanism + " --id " + id + " " + c.options +
                      " -i " + home / c.input + " -o " + home / "signature");
    ASSERT_EQ(signedBy.status, 0) << signedBy.output;
    const std::string check = std::string("openssl ") + c.verify;
    const bool dgst = check.find(" dgst ") != std::string::npos;
    const CommandResult verified =
        RunCommand(check + (dgst ? " -verify " + pub + " -signature " + home / "signature" + " " +
                                       home / c.input
                                 : " -pubin -inkey " + pub + " -sigfile " + home / "signature" +
                                       " -in " + home / c.input));
    EXPECT_EQ(verified.status, 0) << verified.output;
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, TokenSignTest,
    testing::Values(
        SignCase{"SHA256-RSA-PKCS", false, "", "data", "dgst -sha256"},
        SignCase{"SHA512-RSA-PKCS", false, "", "data", "dgst -sha512"},
        SignCase{"SHA256-RSA-PKCS-PSS", false, "", "data",
                 "dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1"},
        SignCase{"SHA384-RSA-PKCS-PSS", false, "", "data",
                 "dgst -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1"},
        SignCase{"RSA-PKCS-PSS", false, "--hash-algorithm SHA256", "data.sha256",
                 "pkeyutl -verify -pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256"},
        // Raw PKCS #1: the module pads what it is given, here a bare hash.
        SignCase{"RSA-PKCS", false, "", "data.sha256",
                 "pkeyutl -verify -pkeyopt rsa_padding_mode:pkcs1"},
        SignCase{"ECDSA-SHA256", true, "--signature-format openssl", "data", "dgst -sha256"},
        SignCase{"ECDSA-SHA384", true, "--signature-format openssl", "data", "dgst -sha384"},
        SignCase{"ECDSA", true, "--signature-format openssl", "data.sha256", "pkeyutl -verify"}));

struct DecryptCase {
    const char* mechanism;
    const char* options;
    const char* encrypt;  // openssl pkeyutl options of the encryption
};

class TokenDecryptTest : public TokenProgramsTest,
                         public testing::WithParamInterface<DecryptCase> {};

TEST_P(TokenDecryptTest, DecryptsWhatTheCertificatesPublicKeyEncrypted) {
    const DecryptCase& c = GetParam();
    ASSERT_EQ(RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + home / "rsa.pub" + " " +
                         c.encrypt + " -in " + home / "data" + " -out " + home / "encrypted")
                  .status,
              0);
    const CommandResult decrypted = RunWithModule(
        Tool() + " --decrypt -m " + c.mechanism + " --id " + KeyIdHex(chain.user.cert.get()) + " " +
        c.options + " -i " + home / "encrypted" + " -o " + home / "decrypted");
    ASSERT_EQ(decrypted.status, 0) << decrypted.output;
    EXPECT_EQ(ReadFileBytes(home / "decrypted"), ReadFileBytes(home / "data"));
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, TokenDecryptTest,
    testing::Values(DecryptCase{"RSA-PKCS-OAEP", "--hash-algorithm SHA256 --mgf MGF1-SHA256",
                                "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                                "-pkeyopt rsa_mgf1_md:sha256"},
                    DecryptCase{"RSA-PKCS-OAEP", "--hash-algorithm SHA-1 --mgf MGF1-SHA1",
                                "-pkeyopt rsa_padding_mode:oaep"}));

// p11-kit reads a user's module files only in a program that does not run as root: as root, the
// command runs as nobody, to whom the home folder is handed over.
std::string AsUser(const TempHome& home, const std::string& command) {
    if (::geteuid() != 0) {
        return command;
    }
    constexpr uid_t kNobody = 65534;
    EXPECT_EQ(::lchown(home.path().c_str(), kNobody, kNobody), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    return "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + home.path() + " " +
           command;
}

// p11-kit finds the module through a module file in the user's configuration, as the user's
// other programs would; p11tool lists the certificates through it, and the proxy module shows
// the token to a PKCS #11 program.
TEST_F(TokenProgramsTest, P11KitFindsTheModuleThroughTheUsersModuleFile) {
#ifdef VELKA_SANITIZER_RUNTIME
    // With the sanitizer's runtime preloaded, p11-kit's own exit handler hangs in freelocale
    // (seen with no module of ours configured at all); the optimised pass runs this test.
    GTEST_SKIP() << "p11-kit hangs at exit under the preloaded sanitizer runtime";
#endif
    std::filesystem::create_directories(home / ".config/pkcs11/modules");
    WriteFileBytes(home / ".config/pkcs11/modules/velkapc-test.module",
                   std::string("module: ") + VELKA_PKCS11_MODULE + "\n");
    const CommandResult certificates =
        RunWithModule(AsUser(home, "p11tool --list-all-certs 'pkcs11:manufacturer=velkapc'"));
    ASSERT_EQ(certificates.status, 0) << certificates.output;
    for (const std::string label :
         {"RSA User", "EC User", "No Key User", "Velka Test Intermediate"}) {
        EXPECT_NE(certificates.output.find("Label: " + label), std::string::npos)
            << certificates.output;
    }
    const CommandResult proxied = RunWithModule(
        AsUser(home, std::string("pkcs11-tool --module ") + VELKA_P11KIT_PROXY + " --list-slots"));
    ASSERT_EQ(proxied.status, 0) << proxied.output;
    EXPECT_NE(proxied.output.find("velkapc 憑證存放區"), std::string::npos) << proxied.output;
}

// NSS, as the browsers use it: with the module added to a database, the store's certificates
// of "MY" are user certificates (NSS found their keys by CKA_ID), and NSS signs with their keys
// through the token: a certificate request signed with PKCS #1, with PSS and with ECDSA, each
// checked by OpenSSL and carrying the certificate's own public key.
TEST_F(TokenProgramsTest, NssFindsTheUserCertificatesAndSignsWithTheirKeys) {
    ASSERT_NO_FATAL_FAILURE(MakeNssDatabaseWithModule());
    const std::string db = NssDatabase();
    const std::string token = "velkapc 憑證存放區";
    const CommandResult listed = RunWithModule("certutil -L -d " + db + " -h all");
    ASSERT_EQ(listed.status, 0) << listed.output;
    for (const std::string nickname : {"RSA User", "EC User"}) {
        const size_t at = listed.output.find(token + ":" + nickname);
        ASSERT_NE(at, std::string::npos) << listed.output;
        EXPECT_NE(listed.output.substr(at, listed.output.find('\n', at) - at).find("u,u,u"),
                  std::string::npos)
            << listed.output;
    }
    struct Request {
        const char* nickname;
        const char* options;
        const char* publicKey;
    };
    for (const Request request :
         {Request{"RSA User", "", "rsa.pub"}, Request{"RSA User", "--pss", "rsa.pub"},
          Request{"EC User", "", "ec.pub"}}) {
        SCOPED_TRACE(std::string(request.nickname) + " " + request.options);
        const CommandResult signedBy = RunWithModule(
            "certutil -R -d " + db + " -h '" + token + "' -k '" + token + ":" + request.nickname +
            "' " + request.options + " -s CN=request -o " + home / "request.der");
        ASSERT_EQ(signedBy.status, 0) << signedBy.output;
        const CommandResult verified = RunCommand("openssl req -inform DER -in " +
                                                  home / "request.der" + " -verify -pubkey -noout");
        EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
        // A PSS request names its key as an RSASSA-PSS key: the same key, another identifier.
        if (std::string(request.options).empty()) {
            const std::string publicKey = ReadFileBytes(home / request.publicKey);
            EXPECT_NE(verified.output.find(publicKey), std::string::npos) << verified.output;
        }
    }
}

// Without a store the token is empty, and looking creates nothing in the home folder.
TEST_F(TokenProgramsTest, AnEmptyHomeShowsAnEmptyTokenAndGetsNothingWritten) {
    TempHome empty;
    const CommandResult listed = RunWithModule(Tool() + " --list-objects");
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(Count(listed.output, "Object;"), 0u) << listed.output;
    EXPECT_EQ(FolderEntries(empty.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace velka::test
