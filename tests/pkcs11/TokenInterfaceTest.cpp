// The module's C interface as a program in whose process it runs calls it: the standard's
// answers, the store's changes seen without a restart, a locked keyring, threads and fork. Run
// through tests/scripts/with-secret-service.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "StoreKeyHelpers.h"
#include "TokenFixture.h"
#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka::test {
namespace {

// NSS's trust objects (CKO_NSS_TRUST), which the token never has.
constexpr CK_OBJECT_CLASS kNssTrust = 0xCE534353UL;
// Not const, because a CK_ATTRIBUTE carries a plain void pointer, so the search templates below
// can point at these class values only if they are mutable.
CK_OBJECT_CLASS kCertificate = CKO_CERTIFICATE;
CK_OBJECT_CLASS kPrivateKey = CKO_PRIVATE_KEY;

// Every test starts with the store filled in the keyring and the module opened with its keys. It
// then uses the inherited session, rsaKey and ecKey, and the RSA user's certificate handle found
// here.
class TokenInterfaceTest : public TokenFixture {
  protected:
    // A fatal failure in either step ends SetUp early, and gtest then skips the test body, so no
    // test runs against a half-filled store.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FillStoreInTheKeyring());
        ASSERT_NO_FATAL_FAILURE(OpenWithKeys());
        // The certificate is looked up by the same identifier as its key, so certificate and
        // private key share one CKA_ID.
        rsaCertificate = FindById(CKO_CERTIFICATE, KeyIdHex(chain.user.cert.get()));
        ASSERT_NE(rsaCertificate, CK_INVALID_HANDLE);
    }

    // Stays CK_INVALID_HANDLE only if the lookup failed, and the assertion after it stops the test
    // in that case.
    CK_OBJECT_HANDLE rsaCertificate = CK_INVALID_HANDLE;
};

// The certificate's attributes are the certificate's own: DER value, names, serial as a DER
// INTEGER; the private key shows its public parts and withholds the rest.
TEST_F(TokenInterfaceTest, ObjectsCarryTheCertificatesValuesAndTheKeysHideTheirSecrets) {
    // Borrowed from the chain through get(); the chain keeps ownership, so it is not freed here.
    X509* user = chain.user.cert.get();
    const std::vector<unsigned char> der = CertDer(user);
    EXPECT_EQ(Attribute(rsaCertificate, CKA_VALUE), der);
    unsigned char* serial = nullptr;
    // i2d_ASN1_INTEGER with a null output pointer allocates the buffer itself, hence OPENSSL_free
    // below. Its bytes include the INTEGER tag and length, which is the form CKA_SERIAL_NUMBER
    // must take.
    const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(user), &serial);
    EXPECT_EQ(Attribute(rsaCertificate, CKA_SERIAL_NUMBER),
              std::vector<unsigned char>(serial, serial + serialLength));
    OPENSSL_free(serial);
    unsigned char* issuer = nullptr;
    const int issuerLength = i2d_X509_NAME(X509_get_issuer_name(user), &issuer);
    EXPECT_EQ(Attribute(rsaCertificate, CKA_ISSUER),
              std::vector<unsigned char>(issuer, issuer + issuerLength));
    OPENSSL_free(issuer);
    // Subject and label are checked against the key's rather than fixed values, which ties the key
    // object to its own certificate.
    EXPECT_EQ(Attribute(rsaCertificate, CKA_SUBJECT), Attribute(rsaKey, CKA_SUBJECT));
    EXPECT_EQ(Attribute(rsaCertificate, CKA_LABEL), Attribute(rsaKey, CKA_LABEL));

    // All attributes of one call are answered, each as the standard says.
    CK_BBOOL sensitive = CK_FALSE;
    // Both flags start at the value opposite to the one expected, so the later checks prove the
    // module wrote them.
    CK_BBOOL extractable = CK_TRUE;
    CK_BYTE tooSmall[4];
    CK_BYTE exponentBuffer[16];
    // Six attributes with six different outcomes in one call: readable, sensitive, absent, buffer
    // too small, length only, readable.
    CK_ATTRIBUTE attributes[] = {
        {CKA_SENSITIVE, &sensitive, sizeof sensitive},
        {CKA_PRIVATE_EXPONENT, exponentBuffer, sizeof exponentBuffer},
        {CKA_VALUE_LEN, nullptr, 0},  // no such attribute on a key
        {CKA_MODULUS, tooSmall, sizeof tooSmall},
        {CKA_PUBLIC_EXPONENT, nullptr, 0},
        {CKA_EXTRACTABLE, &extractable, sizeof extractable},
    };
    // The standard has the module go through every attribute even after an error, and lets it
    // return any one of the errors met, so three codes are accepted.
    const CK_RV rv = p11->C_GetAttributeValue(session, rsaKey, attributes, 6);
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
                rv == CKR_BUFFER_TOO_SMALL)
        << rv;
    EXPECT_EQ(sensitive, CK_TRUE);
    // A withheld attribute gets CK_UNAVAILABLE_INFORMATION as its length, and its buffer is left
    // alone.
    EXPECT_EQ(attributes[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(attributes[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The modulus needs more than four bytes, so its length is marked unavailable rather than
    // truncated.
    EXPECT_EQ(attributes[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // A null pValue asks only for the length. 65537 is 0x010001, which is three bytes.
    EXPECT_EQ(attributes[4].ulValueLen, 3u);  // 65537
    EXPECT_EQ(extractable, CK_FALSE);
    // Each secret is asked for alone, so the returned code belongs to that one attribute and no
    // other error can hide it.
    for (CK_ATTRIBUTE_TYPE secret :
         {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT}) {
        CK_ATTRIBUTE attribute{secret, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(session, rsaKey, &attribute, 1),
                  CKR_ATTRIBUTE_SENSITIVE);
    }
    // For an EC private key CKA_VALUE is the private scalar, withheld like the RSA parts, while
    // its curve parameters stay public.
    CK_ATTRIBUTE ecValue{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, ecKey, &ecValue, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_FALSE(Attribute(ecKey, CKA_EC_PARAMS).empty());
}

// Counts come from the fixture's store: four certificates, two key pairs, and eight objects in all
// for the empty template, which matches everything.
TEST_F(TokenInterfaceTest, SearchesMatchEveryAttributeOfTheTemplate) {
    EXPECT_EQ(FindClass(CKO_CERTIFICATE).size(), 4u);
    EXPECT_EQ(FindClass(CKO_PRIVATE_KEY).size(), 2u);
    EXPECT_EQ(FindClass(CKO_PUBLIC_KEY).size(), 2u);
    EXPECT_EQ(FindClass(kNssTrust).size(), 0u);  // nothing is ever trusted
    EXPECT_EQ(Find({}).size(), 8u);

    // Passed with label.size() and no terminating NUL. It matches three objects: the certificate,
    // its private key and its public key.
    const std::string label = "RSA User";
    CK_BBOOL yes = CK_TRUE;
    // CKA_CERTIFICATE_CATEGORY 2 is the standard's authority category, and only one of the four
    // certificates matches all three attributes.
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ULONG authority = 2;
    EXPECT_EQ(Find({{CKA_LABEL, const_cast<char*>(label.data()), label.size()}}).size(), 3u);
    EXPECT_EQ(Find({{CKA_CLASS, &kCertificate, sizeof kCertificate},
                    {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                    {CKA_CERTIFICATE_CATEGORY, &authority, sizeof authority}})
                  .size(),
              1u);
    // Both private keys can sign.
    EXPECT_EQ(
        Find({{CKA_CLASS, &kPrivateKey, sizeof kPrivateKey}, {CKA_SIGN, &yes, sizeof yes}}).size(),
        2u);
    // Only one of them may decrypt.
    EXPECT_EQ(Find({{CKA_CLASS, &kPrivateKey, sizeof kPrivateKey}, {CKA_DECRYPT, &yes, sizeof yes}})
                  .size(),
              1u);
    // A value of another length, an attribute the objects lack, a withheld one: no match.
    CK_BYTE one = 1;
    CK_BYTE secret[256] = {};
    // CKA_CLASS is a CK_ULONG, so a one-byte value never matches, even if its byte equals the
    // class.
    EXPECT_EQ(Find({{CKA_CLASS, &one, 1}}).size(), 0u);
    EXPECT_EQ(Find({{CKA_VALUE_LEN, &one, 1}}).size(), 0u);
    EXPECT_EQ(Find({{CKA_PRIVATE_EXPONENT, secret, sizeof secret}}).size(), 0u);
}

// Capture-less lambdas convert to this function pointer, which lets every case sit in one array.
// The name is printed when a case fails.
struct CallCase {
    const char* name;
    CK_RV (*call)(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE rsaKey);
    CK_RV expected;
};

// Answers to calls that change nothing or cannot be made.
TEST_F(TokenInterfaceTest, RefusedCallsAnswerAsTheStandardSays) {
    // The cases run in order on the same session. Every SignInit case before "sign without init"
    // is meant to fail, so none leaves an operation active. "second initialisation" comes last.
    const CallCase cases[] = {
        {"read/write session",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
             CK_SESSION_HANDLE other = 0;
             // CKF_RW_SESSION is refused because the token is write-protected.
             return p->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &other);
         },
         CKR_TOKEN_WRITE_PROTECTED},
        {"parallel session",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
             CK_SESSION_HANDLE other = 0;
             // Flags without CKF_SERIAL_SESSION ask for a parallel session, which the standard
             // says to refuse this way.
             return p->C_OpenSession(1, 0, nullptr, nullptr, &other);
         },
         CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {"other slot",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
             CK_TOKEN_INFO info;
             // The tests use slot 1 and expect slot 7 not to exist.
             return p->C_GetTokenInfo(7, &info);
         },
         CKR_SLOT_ID_INVALID},
        {"create",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             CK_OBJECT_HANDLE made = 0;
             // The empty template is never looked at: the expected answer is write protection, not
             // bad arguments.
             return p->C_CreateObject(s, nullptr, 0, &made);
         },
         CKR_TOKEN_WRITE_PROTECTED},
        {"destroy",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             return p->C_DestroyObject(s, key);
         },
         CKR_TOKEN_WRITE_PROTECTED},
        {"set attribute",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             CK_BBOOL no = CK_FALSE;
             CK_ATTRIBUTE attribute{CKA_SENSITIVE, &no, sizeof no};
             return p->C_SetAttributeValue(s, key, &attribute, 1);
         },
         CKR_TOKEN_WRITE_PROTECTED},
        {"generate key pair",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             CK_OBJECT_HANDLE pub = 0, priv = 0;
             return p->C_GenerateKeyPair(s, &mechanism, nullptr, 0, nullptr, 0, &pub, &priv);
         },
         CKR_TOKEN_WRITE_PROTECTED},
        {"wrap",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
             CK_ULONG length = 0;
             // Key wrapping is not offered at all, whatever the arguments.
             return p->C_WrapKey(s, &mechanism, key, key, nullptr, &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"init token",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
             CK_UTF8CHAR label[32] = {};
             return p->C_InitToken(1, nullptr, 0, label);
         },
         CKR_TOKEN_WRITE_PROTECTED},
        {"unknown session",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             CK_SESSION_INFO info;
             // Assumes the handle 1000 past the fixture's session is not an open session.
             return p->C_GetSessionInfo(s + 1000, &info);
         },
         CKR_SESSION_HANDLE_INVALID},
        {"null argument",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             return p->C_GetSessionInfo(s, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"unknown object",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             CK_ATTRIBUTE attribute{CKA_CLASS, nullptr, 0};
             return p->C_GetAttributeValue(s, 99999, &attribute, 1);
         },
         CKR_OBJECT_HANDLE_INVALID},
        {"sign with a certificate",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
             // Handle 1 is expected to be an object that is not a private key, so the key handle
             // is what is refused.
             return p->C_SignInit(s, &mechanism, 1);
         },
         CKR_KEY_HANDLE_INVALID},
        {"ECDSA with an RSA key",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
             return p->C_SignInit(s, &mechanism, key);
         },
         CKR_KEY_TYPE_INCONSISTENT},
        {"unknown mechanism",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             CK_MECHANISM mechanism{CKM_MD5_RSA_PKCS, nullptr, 0};
             return p->C_SignInit(s, &mechanism, key);
         },
         CKR_MECHANISM_INVALID},
        {"PSS hash other than the mechanism's",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             // The mechanism hashes with SHA-256 while its parameters name SHA-384; the two must
             // agree.
             CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA384, CKG_MGF1_SHA384, 48};
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS_PSS, &params, sizeof params};
             return p->C_SignInit(s, &mechanism, key);
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"PSS mask of another hash",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             // The mask function must use the same hash as the message, SHA-256 here.
             CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA1, 32};
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS_PSS, &params, sizeof params};
             return p->C_SignInit(s, &mechanism, key);
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"PSS salt longer than the key allows",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             // For the 2048-bit key (256 bytes), PSS allows a salt of at most 256 - 32 - 2 = 222
             // bytes, and this one is 223.
             CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 256 - 32 - 1};
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS_PSS, &params, sizeof params};
             return p->C_SignInit(s, &mechanism, key);
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"PSS without parameters",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             // CKM_RSA_PKCS_PSS requires its parameter structure, and none is given.
             CK_MECHANISM mechanism{CKM_RSA_PKCS_PSS, nullptr, 0};
             return p->C_SignInit(s, &mechanism, key);
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"decrypt with OAEP as a signature mechanism",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             // A signature mechanism handed to DecryptInit is not a decryption mechanism, so the
             // mechanism itself is invalid.
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return p->C_DecryptInit(s, &mechanism, key);
         },
         CKR_MECHANISM_INVALID},
        {"sign without init",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             CK_ULONG length = 0;
             return p->C_Sign(s, nullptr, 0, nullptr, &length);
         },
         CKR_OPERATION_NOT_INITIALIZED},
        {"security officer login",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             // The fixture's read-only session exists, and the standard refuses a security officer
             // login while one does.
             return p->C_Login(s, CKU_SO, nullptr, 0);
         },
         CKR_SESSION_READ_ONLY_EXISTS},
        {"logout without login",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) { return p->C_Logout(s); },
         CKR_USER_NOT_LOGGED_IN},
        {"second initialisation",
         [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
             // The fixture already initialised the module.
             return p->C_Initialize(nullptr);
         },
         CKR_CRYPTOKI_ALREADY_INITIALIZED},
    };
    for (const CallCase& c : cases) {
        EXPECT_EQ(c.call(p11, session, rsaKey), c.expected) << c.name;
    }
    // A program that logs in anyway goes on without a PIN.
    EXPECT_EQ(p11->C_Login(session, CKU_USER, nullptr, 0), CKR_OK);
    // The first login succeeded, so a second one is refused even though no PIN was ever checked.
    EXPECT_EQ(p11->C_Login(session, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, "data"), CKR_OK);
    EXPECT_EQ(p11->C_Logout(session), CKR_OK);
}

TEST_F(TokenInterfaceTest, TokenNeedsNoLoginAndTakesNoChange) {
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    // Login is not required, while write protection and the initialised flag are both set.
    EXPECT_EQ(info.flags & (CKF_LOGIN_REQUIRED | CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED),
              CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED);
    // The label field is 32 bytes, blank-padded and not NUL-terminated. strlen counts UTF-8 bytes,
    // not characters, so the padding is 32 minus the byte length.
    const std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    EXPECT_EQ(label,
              "velkapc 憑證存放區" + std::string(32 - std::strlen("velkapc 憑證存放區"), ' '));
    CK_SESSION_INFO sessionInfo;
    ASSERT_EQ(p11->C_GetSessionInfo(session, &sessionInfo), CKR_OK);
    // Without a login, the read-only session is public.
    EXPECT_EQ(sessionInfo.state, CKS_RO_PUBLIC_SESSION);
}

// The two-call convention, an operation that stays active, and one ended by its signature.
TEST_F(TokenInterfaceTest, SigningFollowsTheTwoCallConventionAndEndsWithTheSignature) {
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, rsaKey), CKR_OK);
    // The second init is refused, and the first operation stays active; the length query below
    // still uses it.
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, rsaKey), CKR_OPERATION_ACTIVE);
    CK_BYTE data[] = "data";
    CK_ULONG length = 0;
    // A null buffer returns only the length and leaves the operation active.
    ASSERT_EQ(p11->C_Sign(session, data, 4, nullptr, &length), CKR_OK);
    // 256 bytes is the length of a 2048-bit RSA modulus.
    EXPECT_EQ(length, 256u);
    std::vector<CK_BYTE> signature(length);
    CK_ULONG small = 10;
    // A buffer that is too small also leaves the operation active and reports the length needed,
    // so the next C_Sign with the full buffer completes it.
    EXPECT_EQ(p11->C_Sign(session, data, 4, signature.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 256u);
    // In parts: the same signature as in one part (PKCS #1 v1.5 is deterministic).
    ASSERT_EQ(p11->C_Sign(session, data, 4, signature.data(), &length), CKR_OK);
    // The completed C_Sign ended the operation, so a new init is needed before the multi-part
    // signature.
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, rsaKey), CKR_OK);
    EXPECT_EQ(p11->C_SignUpdate(session, data, 2), CKR_OK);
    EXPECT_EQ(p11->C_SignUpdate(session, data + 2, 2), CKR_OK);
    std::vector<CK_BYTE> parts(256);
    CK_ULONG partsLength = parts.size();
    ASSERT_EQ(p11->C_SignFinal(session, parts.data(), &partsLength), CKR_OK);
    EXPECT_EQ(parts, signature);
    // SignFinal ended the operation, so a second SignFinal finds none.
    EXPECT_EQ(p11->C_SignFinal(session, parts.data(), &partsLength), CKR_OPERATION_NOT_INITIALIZED);

    // ECDSA: r and s, each as long as the group's order.
    std::vector<unsigned char> ecSignature;
    ASSERT_EQ(Sign({CKM_ECDSA_SHA256, nullptr, 0}, ecKey, "data", &ecSignature), CKR_OK);
    // 64 bytes means 32 each for r and s, a 256-bit group order.
    EXPECT_EQ(ecSignature.size(), 64u);
    // A null mechanism ends an operation under way.
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, rsaKey), CKR_OK);
    EXPECT_EQ(p11->C_SignInit(session, nullptr, rsaKey), CKR_OK);
    // The operation was cancelled, so even a length query finds none.
    EXPECT_EQ(p11->C_Sign(session, data, 4, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
}

// An import shows at the next search, a removal makes the certificate's handles invalid (and
// its key, opened before, unusable), and what stays keeps its handle.
TEST_F(TokenInterfaceTest, StoreChangesShowWithoutARestart) {
    // The handle is taken before the import so it can be compared after it.
    const CK_OBJECT_HANDLE ecCertificate = FindById(CKO_CERTIFICATE, KeyIdHex(ecUser.cert.get()));
    // The module keeps the opened key from here on; the store's change below must end that.
    EXPECT_EQ(Sign({CKM_ECDSA_SHA256, nullptr, 0}, ecKey, "data"), CKR_OK);
    // Valid from 30 days before the store's reference time to 335 days after, and issued by the
    // chain's intermediate.
    const IssuedCert later = UserCertificate("Later User", "0D01", kStoreNow - 30 * kDay,
                                             kStoreNow + 335 * kDay, &chain.intermediate);
    AddToMy(later, KeyHandling::Exportable);
    // Four certificates become five at the next search, without reinitialising.
    EXPECT_EQ(FindClass(CKO_CERTIFICATE).size(), 5u);
    EXPECT_EQ(FindById(CKO_CERTIFICATE, KeyIdHex(ecUser.cert.get())), ecCertificate);

    // Removing the EC certificate removes its key from the key set too.
    const std::unique_ptr<CertStore> my = stores.OpenSystemStore(SystemStore::My);
    ASSERT_TRUE(my);
    // The certificate is named by the SHA-1 of its DER.
    ASSERT_TRUE(my->Remove(Sha1(CertDer(ecUser.cert.get()))));
    CK_ATTRIBUTE attribute{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, ecCertificate, &attribute, 1),
              CKR_OBJECT_HANDLE_INVALID);
    // The EC key was signed with, and so kept, earlier in this test. Its handle is still refused
    // once its certificate is gone.
    EXPECT_EQ(Sign({CKM_ECDSA_SHA256, nullptr, 0}, ecKey, "data"), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(FindClass(CKO_PRIVATE_KEY).size(), 1u);
    // The RSA key keeps the handle it had before both changes.
    EXPECT_EQ(FindById(CKO_PRIVATE_KEY, KeyIdHex(chain.user.cert.get())), rsaKey);
    EXPECT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, "data"), CKR_OK);
}

// The module never writes: after listing, signing and decrypting every store file is as it was.
TEST_F(TokenInterfaceTest, UsingTheKeysChangesNoStoreFile) {
    const std::map<std::string, std::string> before = StoreSnapshot();
    // The keyring's items for the store folder are listed before use, so the same listing can be
    // compared afterwards.
    const CommandResult items =
        RunCommand("secret-tool search --all folder '" + StoreFolder() + "'");
    EXPECT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, "data"), CKR_OK);
    // A different digest from the RSA signature, so both kinds of key are used.
    EXPECT_EQ(Sign({CKM_ECDSA_SHA384, nullptr, 0}, ecKey, "data"), CKR_OK);
    EXPECT_EQ(FindClass(CKO_CERTIFICATE).size(), 4u);
    EXPECT_EQ(StoreSnapshot(), before);
    EXPECT_EQ(RunCommand("secret-tool search --all folder '" + StoreFolder() + "'").output,
              items.output);
}

// With the login keyring locked (its unlock prompt cannot be shown here and counts as
// dismissed) the key does not open: the user is not logged in to the keyring. Nothing is
// created or changed for it.
TEST_F(TokenInterfaceTest, LockedKeyringRefusesTheKeyAndChangesNothing) {
    const std::map<std::string, std::string> before = StoreSnapshot();
    // Locks the login collection through the Secret Service's Lock method.
    ASSERT_EQ(RunCommand("gdbus call --session --dest org.freedesktop.secrets --object-path "
                         "/org/freedesktop/secrets --method "
                         "org.freedesktop.Secret.Service.Lock "
                         "\"['/org/freedesktop/secrets/collection/login']\"")
                  .status,
              0);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, rsaKey), CKR_USER_NOT_LOGGED_IN);
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM decryption{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    // Decryption is refused for the same reason as signing.
    EXPECT_EQ(p11->C_DecryptInit(session, &decryption, rsaKey), CKR_USER_NOT_LOGGED_IN);
    // The objects stay visible: they need no key.
    EXPECT_EQ(FindClass(CKO_PRIVATE_KEY).size(), 2u);
    EXPECT_EQ(StoreSnapshot(), before);
    // No store.key file is written into the store folder in place of the locked keyring.
    EXPECT_FALSE(std::filesystem::exists(StoreFolder() + "/store.key"));
}

TEST_F(TokenInterfaceTest, InitialisationArgumentsAreCheckedAsTheStandardSays) {
    // Ends the fixture's initialisation, so the calls below can test C_Initialize's arguments.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Placeholder mutex callbacks that do nothing. The module never gets to lock with them in the
    // refused cases.
    const auto create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    const auto other = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    // Mutex functions given without CKF_OS_LOCKING_OK would leave the module only the
    // application's locks, and it answers that it cannot lock.
    CK_C_INITIALIZE_ARGS appOnly{create, other, other, other, 0, nullptr};
    EXPECT_EQ(p11->C_Initialize(&appOnly), CKR_CANT_LOCK);
    // The standard requires all four mutex pointers or none, and one of these is null.
    CK_C_INITIALIZE_ARGS partial{create, nullptr, other, other, CKF_OS_LOCKING_OK, nullptr};
    EXPECT_EQ(p11->C_Initialize(&partial), CKR_ARGUMENTS_BAD);
    // pReserved must be null.
    CK_C_INITIALIZE_ARGS reserved{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, &count};
    EXPECT_EQ(p11->C_Initialize(&reserved), CKR_ARGUMENTS_BAD);
    // As GnuTLS initialises every module: the system's locks allowed, no threads wanted.
    CK_C_INITIALIZE_ARGS asGnuTls{
        nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS,
        nullptr};
    ASSERT_EQ(p11->C_Initialize(&asGnuTls), CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // As NSS initialises a module: its own mutexes, the system's allowed.
    CK_C_INITIALIZE_ARGS asNss{create, other, other, other, CKF_OS_LOCKING_OK, nullptr};
    // The module is left initialised again, for the fixture's teardown.
    ASSERT_EQ(p11->C_Initialize(&asNss), CKR_OK);
    // The old session went with the old initialisation.
    CK_SESSION_INFO info;
    // Sessions do not survive C_Finalize, even after a new initialisation.
    EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
}

// Without a Secret Service the store key is in its file; the module opens the keys with it as
// the client does. Many threads share the module; a forked child must initialise it again.
class TokenThreadsTest : public TokenFixture {
  protected:
    // A fixture member: it exists before SetUp and after TearDown, so it spans the whole test.
    NoSessionBus noBus;
};

TEST_F(TokenThreadsTest, ThreadsShareTheTokenAndAForkedChildStartsAfresh) {
    // Here the store is filled without the keyring, so the store key is written to its file.
    FillStore();
    ASSERT_TRUE(std::filesystem::exists(StoreFolder() + "/store.key"));
    ASSERT_NO_FATAL_FAILURE(OpenWithKeys());

    // Atomic because all threads increment it at once. Failures are counted rather than asserted
    // inside the threads.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Six threads, RSA on even and EC on odd ones, each running eight rounds of sign and search.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE own = 0;
            // Sessions are serial, so each thread opens its own and does not share the fixture's.
            if (p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
                ++failures;
                return;
            }
            for (int i = 0; i < 8; ++i) {
                CK_MECHANISM mechanism = t % 2 == 0 ? CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0}
                                                    : CK_MECHANISM{CKM_ECDSA_SHA256, nullptr, 0};
                CK_BYTE data[] = "data";
                CK_BYTE signature[512];
                CK_ULONG length = sizeof signature;
                CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
                CK_ATTRIBUTE find{CKA_CLASS, &certificate, sizeof certificate};
                // Room for eight handles, though exactly four certificates are expected.
                CK_OBJECT_HANDLE found[8];
                CK_ULONG count = 0;
                // The || stops at the first failing step, so one round counts at most one failure.
                if (p11->C_SignInit(own, &mechanism, t % 2 == 0 ? rsaKey : ecKey) != CKR_OK ||
                    p11->C_Sign(own, data, 4, signature, &length) != CKR_OK ||
                    p11->C_FindObjectsInit(own, &find, 1) != CKR_OK ||
                    p11->C_FindObjects(own, found, 8, &count) != CKR_OK || count != 4 ||
                    p11->C_FindObjectsFinal(own) != CKR_OK) {
                    ++failures;
                }
            }
            if (p11->C_CloseSession(own) != CKR_OK) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);

    // The fork comes after every thread has joined, so only the forking thread is copied into the
    // child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes tell the parent which step failed.
        CK_ULONG count = 0;
        // The child must find the module uninitialised, even though its memory is a copy of the
        // initialised parent's.
        if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED) {
            ::_exit(2);
        }
        CK_SESSION_INFO info;
        // The parent's session handle must not work in the child before it initialises.
        if (p11->C_GetSessionInfo(session, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) {
            ::_exit(3);
        }
        if (p11->C_Initialize(nullptr) != CKR_OK) {
            ::_exit(4);
        }
        CK_SESSION_HANDLE own = 0;
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0};
        // The salt of 32 bytes equals the SHA-256 length, and the hash and mask agree with the
        // mechanism.
        CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
        mechanism.pParameter = &params;
        mechanism.ulParameterLen = sizeof params;
        CK_BYTE data[] = "data";
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        // rsaKey is the parent's handle, so the child expects the key to keep its handle after
        // initialising again.
        if (p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK ||
            p11->C_SignInit(own, &mechanism, rsaKey) != CKR_OK ||
            p11->C_Sign(own, data, 4, signature, &length) != CKR_OK) {
            ::_exit(5);
        }
        ::_exit(p11->C_Finalize(nullptr) == CKR_OK ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A zero status means every step passed. Codes 2 to 6 name the step that failed.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's module goes on.
    EXPECT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, "data"), CKR_OK);
}

}  // namespace
}  // namespace velka::test
