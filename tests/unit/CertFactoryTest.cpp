/*
 * Checks the test certificate factory. A three-certificate chain must link each issuer to its
 * subject. Its PKCS#12 must reject a wrong password and yield the user certificate with the two
 * chain certificates.
 */
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include "CertFactory.h"

namespace velka {
namespace {

// The factory underpins every certificate test; make sure what it builds is what it claims.
TEST(CertFactory, ChainAndPkcs12OpenWithTheirPassword) {
    const test::TestChain chain = test::MakeChain("王小明", "008A01");
    // X509_check_issued takes the issuer first and the subject second.
    EXPECT_EQ(X509_check_issued(chain.root.cert.get(), chain.intermediate.cert.get()), X509_V_OK);
    EXPECT_EQ(X509_check_issued(chain.intermediate.cert.get(), chain.user.cert.get()), X509_V_OK);

    test::Pkcs12Spec spec;
    spec.entity = &chain.user;
    spec.chain = {&chain.intermediate, &chain.root};
    const std::string der = test::MakePkcs12(spec);

    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(p12);
    // A MAC check under the wrong password returns 0, which shows the file really is
    // password-protected.
    EXPECT_EQ(PKCS12_verify_mac(p12.get(), "wrong", -1), 0);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    ASSERT_EQ(PKCS12_parse(p12.get(), spec.password.c_str(), &key, &cert, &ca), 1);
    EvpPkeyPtr keyOwner(key);
    X509Ptr certOwner(cert);
    X509StackPtr caOwner(ca);
    EXPECT_EQ(X509_cmp(cert, chain.user.cert.get()), 0);
    EXPECT_EQ(sk_X509_num(ca), 2);
}

}  // namespace
}  // namespace velka
