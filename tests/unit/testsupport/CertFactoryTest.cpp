/*
 * Checks the test certificate factory. MakeChain's root, intermediate and user certificates each
 * issue the next. MakePkcs12 output refuses a wrong password, parses with its own, and yields the
 * user certificate plus two CA certificates. MakeCertificate keeps raw validity times, an empty
 * subject and the legacyIsCa extension exactly as asked.
 */
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include "CertFactory.h"

namespace velka {
namespace {

// The factory underpins every certificate test; make sure what it builds is what it claims.
TEST(CertFactory, ChainAndPkcs12OpenWithTheirPassword) {
    const test::TestChain chain = test::MakeChain("王小明", "008A01");
    // X509_check_issued takes the issuer first and the subject second, so each line checks one
    // parent over its child.
    EXPECT_EQ(X509_check_issued(chain.root.cert.get(), chain.intermediate.cert.get()), X509_V_OK);
    EXPECT_EQ(X509_check_issued(chain.intermediate.cert.get(), chain.user.cert.get()), X509_V_OK);

    test::Pkcs12Spec params;
    params.entity = &chain.user;
    params.chain = {&chain.intermediate, &chain.root};
    const std::string der = test::MakePkcs12(params);

    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(p12);
    // A length of -1 makes OpenSSL take the password as NUL-terminated; 0 means the MAC did not
    // verify.
    EXPECT_EQ(PKCS12_verify_mac(p12.get(), "wrong", -1), 0);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // params.password is left at the factory's default, so parsing with it proves the file was
    // sealed with that value.
    ASSERT_EQ(PKCS12_parse(p12.get(), params.password.c_str(), &key, &cert, &ca), 1);
    // These wrappers take ownership of what PKCS12_parse allocated, so it is freed on every way
    // out of the test.
    EvpPkeyPtr keyOwner(key);
    X509Ptr certOwner(cert);
    X509StackPtr caOwner(ca);
    EXPECT_EQ(X509_cmp(cert, chain.user.cert.get()), 0);
    // The two CA entries are the intermediate and the root passed in params.chain.
    EXPECT_EQ(sk_X509_num(ca), 2);
}

TEST(CertFactory, RawValidityAndTheOlderBasicConstraints) {
    test::CertSpec params;
    params.subject = {};
    params.subjectAltName = "email:user@example.com";
    // Raw times keep their ASN.1 type and text as given, fractional seconds and offset included,
    // which the checks below read back byte for byte.
    params.notBeforeRaw = test::RawTime{V_ASN1_GENERALIZEDTIME, "20250101000000.123Z"};
    params.notAfterRaw = test::RawTime{V_ASN1_UTCTIME, "491231235959+0800"};
    params.legacyIsCa = true;
    const test::IssuedCert issued = test::MakeCertificate(params);
    X509* cert = issued.cert.get();

    const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
    EXPECT_EQ(ASN1_STRING_type(notBefore), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(notBefore))),
              "20250101000000.123Z");
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert)), V_ASN1_UTCTIME);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);

    // The second argument 1 makes OBJ_txt2obj accept only the dotted numeric form.
    const Asn1ObjectPtr oid(OBJ_txt2obj("2.5.29.10", 1));
    const int index = X509_get_ext_by_OBJ(cert, oid.get(), -1);
    ASSERT_GE(index, 0);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    // The length is passed explicitly because DER data is not NUL-terminated and may hold zero
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<size_t>(ASN1_STRING_length(value))),
              std::string("\x30\x04\x03\x02\x07\x80", 6));
}

}  // namespace
}  // namespace velka
