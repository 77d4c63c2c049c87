#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "ReportStatus.h"
#include "StoreFixture.h"
#include "certificates/StoreExport.h"
#include "certificates/StoreImport.h"
#include "pkcs12/PfxCodec.h"
#include "status/RequestStatus.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/TextEncoding.h"
#include "x509/CertFilter.h"
#include "x509/CertificateKind.h"

namespace velka {
namespace {

using test::CertSpec;
using test::IssuedCert;
using test::KeyHandling;
using test::Report;
using test::UserCertificate;

struct KindCase {
    const char* name;
    std::optional<bool> isCa;
    std::optional<bool> legacyIsCa;
    bool selfIssued;
    CertificateKind kind;
};

class ClassifyCases : public testing::TestWithParam<KindCase> {};

TEST_P(ClassifyCases, KindDecidesTheTargetStore) {
    CertSpec issuerSpec;
    issuerSpec.subject = {{"CN", "Issuing CA"}};
    issuerSpec.isCa = true;
    const IssuedCert issuer = test::MakeCertificate(issuerSpec);
    CertSpec params;
    params.subject = {{"CN", "Subject"}};
    params.isCa = GetParam().isCa;
    params.legacyIsCa = GetParam().legacyIsCa;
    const IssuedCert cert =
        test::MakeCertificate(params, GetParam().selfIssued ? nullptr : &issuer);
    EXPECT_EQ(ClassifyCertificate(cert.cert.get()), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ClassifyCases,
    testing::Values(
        KindCase{"EndEntityFlag", false, std::nullopt, false, CertificateKind::EndEntity},
        KindCase{"NoConstraints", std::nullopt, std::nullopt, false, CertificateKind::EndEntity},
        KindCase{"SelfSignedWithoutConstraints", std::nullopt, std::nullopt, true,
                 CertificateKind::EndEntity},
        KindCase{"Intermediate", true, std::nullopt, false, CertificateKind::Ca},
        KindCase{"Root", true, std::nullopt, true, CertificateKind::Root},
        KindCase{"OldFormCa", std::nullopt, true, false, CertificateKind::Ca},
        KindCase{"OldFormRoot", std::nullopt, true, true, CertificateKind::Root},
        KindCase{"OldFormEndEntity", std::nullopt, false, true, CertificateKind::EndEntity},
        // The older form decides when both are there.
        KindCase{"OldFormWinsForCa", false, true, false, CertificateKind::Ca},
        KindCase{"OldFormWinsForEndEntity", true, false, true, CertificateKind::EndEntity}),
    [](const auto& info) { return std::string(info.param.name); });

// The store certificates' DER bytes, for comparing contents.
std::vector<std::vector<unsigned char>> Ders(const std::vector<StoreCertificate>& held) {
    std::vector<std::vector<unsigned char>> ders;
    for (const StoreCertificate& certificate : held) {
        ders.push_back(certificate.Der());
    }
    return ders;
}

class StoreImportTest : public test::StoreFixture {
  protected:
    StoreImportTest() {
        params.entity = &chain.user;
        params.chain = {&chain.intermediate, &chain.root};
    }

    const test::TestChain chain = test::MakeChain("USER01", "0A1B");
    test::Pkcs12Spec params;
};

TEST_F(StoreImportTest, ChainGoesToTheStoresOfItsKindsOnceHoweverOftenImported) {
    const std::vector<unsigned char> pfx = test::Pkcs12Bytes(params);
    for (int attempt = 0; attempt < 2; ++attempt) {
        RequestStatus status;
        EXPECT_TRUE(Report(status, ImportPkcs12ToStores(stores, pfx, "Pa55word")));
        EXPECT_EQ(status.errorCode, 0);
    }
    using DerList = std::vector<std::vector<unsigned char>>;
    EXPECT_EQ(Ders(Held(SystemStore::My)), DerList{CertDer(chain.user.cert.get())});
    EXPECT_EQ(Ders(Held(SystemStore::Ca)), DerList{CertDer(chain.intermediate.cert.get())});
    EXPECT_EQ(Ders(Held(SystemStore::Root)), DerList{CertDer(chain.root.cert.get())});
    EXPECT_TRUE(stores.PrivateKeyState(Held(SystemStore::My).at(0)).exportable);
}

TEST_F(StoreImportTest, WrongPasswordOpensNoStore) {
    RequestStatus status;
    EXPECT_FALSE(Report(status, ImportPkcs12ToStores(stores, test::Pkcs12Bytes(params), "wrong")));
    EXPECT_EQ(status.errorCode, 1212013);
    EXPECT_EQ(status.errorMsg, "輸入PFX檔案密碼錯誤");
    EXPECT_FALSE(std::filesystem::exists(StoreFolder() + "/MY.store"));
}

struct BrokenStoreCase {
    const char* storeFile;
    int32_t code;
};

class BrokenStoreCases : public StoreImportTest,
                         public testing::WithParamInterface<BrokenStoreCase> {};

TEST_P(BrokenStoreCases, StoreThatCannotBeOpenedEndsTheImport) {
    std::filesystem::create_directories(StoreFolder() + "/" + GetParam().storeFile);
    RequestStatus status;
    EXPECT_FALSE(
        Report(status, ImportPkcs12ToStores(stores, test::Pkcs12Bytes(params), "Pa55word")));
    EXPECT_EQ(status.errorCode, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Stores, BrokenStoreCases,
                         testing::Values(BrokenStoreCase{"MY.store", 1214100},
                                         BrokenStoreCase{"CA.store", 1214101},
                                         BrokenStoreCase{"ROOT.store", 1214102}));

TEST_F(StoreImportTest, FileImportReadsTheFileFirst) {
    const std::string path = home / "證書.pfx";
    test::WriteFileBytes(path, test::MakePkcs12(params));
    RequestStatus status;
    EXPECT_TRUE(Report(status, ImportCertificateFileToStore(stores, path, "Pa55word")));
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(Held(SystemStore::My).size(), 1u);

    EXPECT_FALSE(Report(status, ImportCertificateFileToStore(stores, home / "missing.pfx", "x")));
    EXPECT_EQ(status.errorCode, 1212012);
    EXPECT_EQ(status.errorMsg, "讀取PFX檔案失敗");
}

TEST_F(StoreImportTest, EveryKeyOfTheFileStaysWithItsCertificate) {
    CertSpec signingSpec;
    signingSpec.subject = {{"CN", "SIGN01"}};
    signingSpec.serialHex = "5101";
    signingSpec.notBefore = test::kStoreNow - 30 * test::kDay;
    signingSpec.notAfter = test::kStoreNow + 300 * test::kDay;
    signingSpec.keyIndex = 3;
    CertSpec encryptionSpec = signingSpec;
    encryptionSpec.subject = {{"CN", "ENCR01"}};
    encryptionSpec.serialHex = "5102";
    encryptionSpec.keyIndex = 4;
    const IssuedCert signing = test::MakeCertificate(signingSpec, &chain.intermediate);
    const IssuedCert encryption = test::MakeCertificate(encryptionSpec, &chain.intermediate);
    params.entity = &signing;
    params.moreEntities = {&encryption};

    RequestStatus status;
    ASSERT_TRUE(
        Report(status, ImportPkcs12ToStores(stores, test::Pkcs12Bytes(params), "Pa55word")));
    EXPECT_EQ(Held(SystemStore::My).size(), 2u);
    EXPECT_EQ(Held(SystemStore::Ca).size(), 1u);
    for (const auto& [cn, issued] : {std::pair{"SIGN01", &signing}, {"ENCR01", &encryption}}) {
        const std::string b64 =
            Report(status, QueryStoreCertPfx(context, std::string("S_CN=") + cn, "q")).value_or("");
        ASSERT_EQ(status.errorCode, 0) << cn;
        const std::optional<PfxContents> contents =
            DecodePfx(Base64Decode(b64).value_or(std::vector<unsigned char>{}), "q");
        ASSERT_TRUE(contents && contents->keyed.size() == 1) << cn;
        EXPECT_EQ(X509_cmp(contents->keyed[0].certificate.get(), issued->cert.get()), 0) << cn;
        EXPECT_EQ(EVP_PKEY_eq(contents->keyed[0].key.get(), issued->key.get()), 1) << cn;
    }
}

// Runs openssl pkcs12 on the file as a portal-side tool would, without legacy algorithms. The
// password goes through a file (an empty file reads as no password at all, hence "pass:").
std::string OpensslPkcs12(const std::string& path, const std::string& passwordFile,
                          bool emptyPassword) {
    const std::string source = emptyPassword ? "pass:" : "file:" + passwordFile;
    const std::string command =
        "openssl pkcs12 -in '" + path + "' -passin '" + source + "' -nodes 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return status == 0 ? output : "failed: " + output;
}

class StoreExportTest : public test::StoreFixture {
  protected:
    std::vector<unsigned char> Base64Decoded(const std::string& text) {
        return Base64Decode(text).value_or(std::vector<unsigned char>{});
    }

    const IssuedCert user = UserCertificate("USER01", "0A1B");
};

TEST_F(StoreExportTest, QueriedPfxOpensWithThePagesPassword) {
    AddToMy(user);
    for (const std::string password : {"page pass 1", ""}) {
        RequestStatus status;
        const std::string b64 =
            Report(status, QueryStoreCertPfx(context, "S_CN=USER01", password)).value_or("");
        ASSERT_EQ(status.errorCode, 0) << password;
        EXPECT_EQ(status.errorMsg, "成功");

        const std::vector<unsigned char> der = Base64Decoded(b64);
        const std::optional<PfxContents> contents = DecodePfx(der, password);
        ASSERT_TRUE(contents);
        EXPECT_EQ(X509_cmp(contents->keyed.at(0).certificate.get(), user.cert.get()), 0);
        EXPECT_EQ(EVP_PKEY_eq(contents->keyed.at(0).key.get(), user.key.get()), 1);

        test::WriteFileBytes(home / "query.pfx", std::string(der.begin(), der.end()));
        test::WriteFileBytes(home / "password", password);
        const std::string pem =
            OpensslPkcs12(home / "query.pfx", home / "password", password.empty());
        EXPECT_NE(pem.find(test::CertToPem(user.cert.get())), std::string::npos) << pem;
        EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << pem;
    }
}

class UnusableKeyCases : public StoreExportTest, public testing::WithParamInterface<KeyHandling> {};

TEST_P(UnusableKeyCases, CertificateIsDescribedButNotExported) {
    AddToMy(user, GetParam());
    RequestStatus status;
    EXPECT_TRUE(Report(status, GetStoreCertInfo(context, "S_CN=USER01")));
    EXPECT_EQ(Report(status, QueryStoreCertPfx(context, "S_CN=USER01", "pw")).value_or(""), "");
    EXPECT_EQ(status.errorCode, 1214108);
    EXPECT_EQ(status.errorMsg, "系統certStore中私鑰被標記不可匯出或無私鑰");
    status.SetStatus(
        ExportStoreCertToFile(context, "S_CN=USER01", home / "out.pfx", "pw").Status());
    EXPECT_EQ(status.errorCode, 1214108);
    EXPECT_FALSE(std::filesystem::exists(home / "out.pfx"));
}

INSTANTIATE_TEST_SUITE_P(Keys, UnusableKeyCases,
                         testing::Values(KeyHandling::None, KeyHandling::NotExportable));

TEST_F(StoreExportTest, ThumbprintFindsTheCertificateInAnyCase) {
    AddToMy(user);
    const std::string thumbprint = HexLower(Sha1(CertDer(user.cert.get())));
    for (const std::string& wanted : {thumbprint, ToUpperText(thumbprint)}) {
        RequestStatus status;
        const Result<StoreCertExport> exported =
            Report(status, ExportStoreCertPkcs12(stores, wanted, "pw"));
        EXPECT_EQ(status.errorCode, 0);
        ASSERT_TRUE(exported && exported->pkcs12 && exported->certificate);
        EXPECT_EQ(exported->certificate->Der(), CertDer(user.cert.get()));
        EXPECT_EQ(exported->record.Get("certHash"), thumbprint);
        EXPECT_EQ(exported->record.Get("cn"), "USER01");
    }
    RequestStatus status;
    EXPECT_FALSE(Report(status, ExportStoreCertPkcs12(stores, std::string(40, '0'), "pw")));
    EXPECT_EQ(status.errorCode, 9999);
}

TEST_F(StoreExportTest, FingerprintComparisonIsExactAndFailsAsNotFound) {
    AddToMy(user);
    const std::string fingerprint = CertSha256Hex(user.cert.get());
    RequestStatus status;
    EXPECT_EQ(Report(status, GetStoreCertSha256(context, "S_CN=USER01", "pw")).value_or(""),
              fingerprint);
    EXPECT_EQ(status.errorCode, 0);

    struct Comparison {
        const char* filter;
        std::string expected;
        bool equal;
    };
    for (const Comparison& c :
         {Comparison{"S_CN=USER01", fingerprint, true},
          Comparison{"S_CN=USER01", HexLower(Sha256(CertDer(user.cert.get()))), false},
          Comparison{"S_CN=NOBODY", fingerprint, false}, Comparison{"S_CN=NOBODY", "", false}}) {
        EXPECT_EQ(
            Report(status, CompareStoreCertHash(context, c.filter, c.expected, "pw")).Succeeded(),
            c.equal)
            << c.filter << " " << c.expected;
        EXPECT_EQ(status.errorCode, c.equal ? 0 : 1214109);
    }
    EXPECT_EQ(status.errorMsg, "Windows CertStore中找不到所屬用戶憑證");
}

TEST_F(StoreExportTest, ExportToFileWritesThePfxAndItsFolders) {
    AddToMy(user);
    const std::string path = home / "exported/certs/USER01.pfx";
    RequestStatus status;
    status.SetStatus(ExportStoreCertToFile(context, "S_SN=0A1B", path, "file pw").Status());
    EXPECT_EQ(status.errorCode, 0);
    EXPECT_EQ(test::FileMode(path), 0600u);
    const std::string der = test::ReadFileBytes(path);
    const std::optional<PfxContents> contents =
        DecodePfx(std::vector<unsigned char>(der.begin(), der.end()), "file pw");
    ASSERT_TRUE(contents);
    EXPECT_EQ(X509_cmp(contents->keyed.at(0).certificate.get(), user.cert.get()), 0);

    status.SetStatus(ExportStoreCertToFile(context, "S_SN=FFFF", path, "file pw").Status());
    EXPECT_EQ(status.errorCode, 1214104);
}

}  // namespace
}  // namespace velka
