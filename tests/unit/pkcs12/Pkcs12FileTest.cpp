/*
 * Tests the PKCS#12 helpers that open a file with a password, parse it, change its password and
 * encode it back to DER. A parameterised suite builds one file per mix of key and certificate
 * encryption and MAC digest from a chain shared by the whole suite, then reopens it under a new
 * password and compares algorithms and contents with the original through test helpers. Plain
 * tests cover unreadable input, a wrong password, a file without MAC, a refused password change
 * and an unchanged round trip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CertFactory.h"
#include "pkcs12/Pkcs12File.h"

namespace velka {
namespace {

// Views the string's bytes without copying; the span is valid only while text lives.
std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// keyPbe and certPbe are OpenSSL NIDs for the key and certificate bag encryption, macDigest names
// the MAC hash, and password may be empty or non-ASCII.
struct Protection {
    const char* label;
    int keyPbe;
    int certPbe;
    std::string macDigest;
    std::string password;
};

class Pkcs12Protections : public testing::TestWithParam<Protection> {
  protected:
    // The chain is built once for all cases and freed after the last one.
    static void SetUpTestSuite() { chain_ = new test::TestChain(test::MakeChain()); }
    static void TearDownTestSuite() { delete chain_; }

    // Chain, iteration count and friendly name are fixed; only the protection fields come from the
    // parameter.
    std::string MakeFile() const {
        test::Pkcs12Spec params;
        params.entity = &chain_->user;
        params.chain = {&chain_->intermediate, &chain_->root};
        params.keyPbe = GetParam().keyPbe;
        params.certPbe = GetParam().certPbe;
        params.macDigest = GetParam().macDigest;
        params.password = GetParam().password;
        params.iterations = 1500;
        params.friendlyName = "使用者 key";
        return test::MakePkcs12(params);
    }

    static test::TestChain* chain_;
};

test::TestChain* Pkcs12Protections::chain_ = nullptr;

TEST_P(Pkcs12Protections, OpenParseAndReprotectKeepingAlgorithms) {
    const std::string password = GetParam().password;
    const std::string file = MakeFile();

    // Opening checks the password against the MAC before the structure is handed back.
    Pkcs12Opening opening = OpenPkcs12WithPassword(Bytes(file), password);
    ASSERT_EQ(opening.code, StatusCode::Success);
    ParsedPkcs12 parsed;
    ASSERT_TRUE(ParsePkcs12(opening.pkcs12.get(), password, parsed));
    EXPECT_EQ(X509_cmp(parsed.cert.get(), chain_->user.cert.get()), 0);

    // The password is changed in place on the opened structure, which is then encoded again.
    ASSERT_TRUE(ChangePkcs12Password(opening.pkcs12.get(), password, "n3w-pass"));
    const Pkcs12Der der = SerializePkcs12(opening.pkcs12.get());
    ASSERT_EQ(der.code, StatusCode::Success);
    const std::string changed = Text(der.bytes);

    // The old password must now fail against the re-encoded bytes.
    EXPECT_EQ(OpenPkcs12WithPassword(Bytes(changed), password).code, StatusCode::PfxWrongPassword);

    // And back to the empty password, which the next opening must accept.
    ASSERT_TRUE(ChangePkcs12Password(opening.pkcs12.get(), "n3w-pass", ""));
    EXPECT_EQ(
        OpenPkcs12WithPassword(Bytes(Text(SerializePkcs12(opening.pkcs12.get()).bytes)), "").code,
        StatusCode::Success);
    // changed was encoded before the second change, so it still opens with n3w-pass.
    EXPECT_EQ(OpenPkcs12WithPassword(Bytes(changed), "n3w-pass").code, StatusCode::Success);
    // Equal protection listings show the password change kept every algorithm.
    const std::vector<std::string> protection = test::Pkcs12Protection(file, password);
    EXPECT_EQ(test::Pkcs12Protection(changed, "n3w-pass"), protection);
    // At least one bag keeps both its friendlyName and localKeyID attributes.
    EXPECT_TRUE(std::any_of(protection.begin(), protection.end(), [](const std::string& line) {
        return line.find("friendlyName:") != std::string::npos &&
               line.find("localKeyID:") != std::string::npos;
    }));
    // Key and certificate decode to the same PEM under old and new passwords.
    EXPECT_EQ(test::Pkcs12KeyAndCertPem(changed, "n3w-pass"),
              test::Pkcs12KeyAndCertPem(file, password));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pkcs12Protections,
    testing::Values(Protection{"Aes256Pbkdf2", NID_aes_256_cbc, NID_aes_256_cbc, "SHA256", "Pa55"},
                    Protection{"Aes128KeyWithRc2Certs", NID_aes_128_cbc,
                               NID_pbe_WithSHA1And40BitRC2_CBC, "SHA1", "Pa55"},
                    Protection{"TripleDesWithRc2Certs", NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                               NID_pbe_WithSHA1And40BitRC2_CBC, "SHA1", "Pa55"},
                    Protection{"TripleDesEverywhere", NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                               NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "SHA1", "密碼"},
                    Protection{"EmptyPassword", NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                               NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "SHA1", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OpenPkcs12WithPassword, NotPkcs12WrongPasswordAndNoMac) {
    // An empty span and non-PKCS#12 text both fail at reading, before any password check.
    EXPECT_EQ(OpenPkcs12WithPassword({}, "x").code, StatusCode::PfxReadFailed);
    EXPECT_EQ(OpenPkcs12WithPassword(Bytes("not a certificate file"), "x").code,
              StatusCode::PfxReadFailed);

    const test::IssuedCert user = test::MakeCertificate({});
    test::Pkcs12Spec params;
    params.entity = &user;
    const std::string file = test::MakePkcs12(params);
    const Pkcs12Opening wrong = OpenPkcs12WithPassword(Bytes(file), "wrong");
    EXPECT_EQ(wrong.code, StatusCode::PfxWrongPassword);
    // A wrong password returns no structure.
    EXPECT_FALSE(wrong.pkcs12);

    // Without an integrity MAC there is nothing to prove the password with.
    params.withMac = false;
    // Even the right password yields PfxWrongPassword here.
    EXPECT_EQ(OpenPkcs12WithPassword(Bytes(test::MakePkcs12(params)), params.password).code,
              StatusCode::PfxWrongPassword);
}

// For AES and 3DES bags alike, a refused change must leave the structure encoding to the original
// bytes.
TEST(ChangePkcs12Password, WrongOldPasswordChangesNothing) {
    const test::IssuedCert user = test::MakeCertificate({});
    test::Pkcs12Spec params;
    params.entity = &user;
    for (const int pbe : {NID_aes_256_cbc, NID_pbe_WithSHA1And3_Key_TripleDES_CBC}) {
        params.keyPbe = params.certPbe = pbe;
        const std::string file = test::MakePkcs12(params);
        // DecodePkcs12 needs no password; it only parses the DER.
        const Pkcs12Ptr pkcs12 = DecodePkcs12(Bytes(file));
        ASSERT_TRUE(pkcs12);
        EXPECT_FALSE(ChangePkcs12Password(pkcs12.get(), "wrong", "n3w-pass"));
        EXPECT_EQ(Text(SerializePkcs12(pkcs12.get()).bytes), file);
    }
}

// Decoding and serialising without a change gives the input bytes back exactly.
TEST(SerializePkcs12, RoundTripsTheDerBytes) {
    const test::IssuedCert user = test::MakeCertificate({});
    test::Pkcs12Spec params;
    params.entity = &user;
    const std::string file = test::MakePkcs12(params);
    const Pkcs12Ptr pkcs12 = DecodePkcs12(Bytes(file));
    ASSERT_TRUE(pkcs12);
    const Pkcs12Der der = SerializePkcs12(pkcs12.get());
    EXPECT_EQ(der.code, StatusCode::Success);
    EXPECT_EQ(Text(der.bytes), file);
}

}  // namespace
}  // namespace velka
