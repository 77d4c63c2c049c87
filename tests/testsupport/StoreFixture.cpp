/*
 * Helpers over the user's stores under the test home. They put a certificate into the My store,
 * with or without its key, read a store's certificates, and build user certificates and PKCS#12
 * bytes.
 */
#include "StoreFixture.h"

#include "support/Digest.h"

namespace velka::test {

StoreFixture::StoreFixture() : stores(home / ".velkapc/certstore") {}

void StoreFixture::AddToMy(const IssuedCert& issued, KeyHandling key) {
    const std::unique_ptr<CertStore> my = stores.OpenSystemStore(SystemStore::My);
    ASSERT_TRUE(my);
    // Without a key, only the certificate's DER is added. With a key, it goes through a PFX import
    // using Pkcs12Spec's default password, which brings in the key with the chosen exportability.
    // The single imported certificate is then added to My.
    if (key == KeyHandling::None) {
        ASSERT_TRUE(my->AddNewer(StoreCertificate(CertDer(issued.cert.get()))));
        return;
    }
    Pkcs12Spec params;
    params.entity = &issued;
    const std::unique_ptr<CertStore> imported = stores.ImportPfx(
        Pkcs12Bytes(params), "Pa55word",
        {.overwriteExistingKeys = true, .exportableKeys = key == KeyHandling::Exportable});
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->Certificates().size(), 1u);
    ASSERT_TRUE(my->AddNewer(imported->Certificates().front()));
}

std::vector<StoreCertificate> StoreFixture::Held(SystemStore store) {
    const std::unique_ptr<CertStore> opened = stores.OpenSystemStore(store);
    // A store that fails to open fails the test but returns an empty list, so the caller can
    // continue.
    EXPECT_TRUE(opened);
    return opened ? opened->Certificates() : std::vector<StoreCertificate>{};
}

IssuedCert UserCertificate(const std::string& cn, const std::string& serialHex,
                           std::time_t notBefore, std::time_t notAfter, const IssuedCert* issuer) {
    CertSpec params;
    // Subject C, O and CN, with basic constraints marking the certificate not a CA. It is
    // self-signed when issuer is null.
    params.subject = {{"C", "TW"}, {"O", "Example Co"}, {"CN", cn}};
    params.serialHex = serialHex;
    params.notBefore = notBefore;
    params.notAfter = notAfter;
    params.isCa = false;
    return MakeCertificate(params, issuer);
}

std::vector<unsigned char> Pkcs12Bytes(const Pkcs12Spec& params) {
    const std::string der = MakePkcs12(params);
    return {der.begin(), der.end()};
}

}  // namespace velka::test
