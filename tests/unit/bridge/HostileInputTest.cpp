/*
 * Tests that the bridge keeps answering and keeps its limits when page messages, stored
 * certificates or PFX files are built to exhaust time, stack, store or disk. Helpers decode a
 * valid PKCS#12 with OpenSSL, raise its MAC or PBKDF2 iteration count in place and encode it
 * again. The fixture puts one user certificate with an exportable key into the personal store. The
 * tests then drive the bridge through Send or HandleWebMessage and check error codes, store
 * contents, log lines and log file size against kMaxPkcs12Iterations, kMaxPkcs12Keys,
 * kMaxPageMessageBytes, kMaxLogValueChars and kMaxLogFileBytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "MethodsFixture.h"
#include "ScopedTimeZone.h"
#include "bridge/WebMessageBridge.h"
#include "pkcs12/Pkcs12File.h"
#include "pkcs12/Pkcs12Limits.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/Logger.h"

namespace velka {
namespace {

using nlohmann::json;

std::string ToBase64(const std::string& bytes) {
    return Base64Encode(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// d2i_PKCS12 advances its own copy of the pointer; a null result means the DER did not decode.
Pkcs12Ptr DecodeForTest(const std::string& der) {
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &data, static_cast<long>(der.size())));
}

std::string EncodeForTest(PKCS12* pkcs12) {
    unsigned char* out = nullptr;
    // i2d_PKCS12 allocates the buffer; its bytes are copied into the string before it is released
    // with OPENSSL_free.
    const int length = i2d_PKCS12(pkcs12, &out);
    std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return der;
}

// The file with its MAC iteration count rewritten (the MAC itself no longer verifies, which
// nothing may find out before the count is refused).
std::string WithMacIterations(const std::string& der, long iterations) {
    const Pkcs12Ptr pkcs12 = DecodeForTest(der);
    const ASN1_INTEGER* count = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, pkcs12.get());
    // PKCS12_get0_mac hands out a const pointer into the structure itself. The const_cast lets the
    // count be changed in place so that re-encoding carries it.
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(count), iterations);
    return EncodeForTest(pkcs12.get());
}

// The file with the PBKDF2 iteration count of its encrypted (certificate) safe rewritten.
std::string WithSafeIterations(const std::string& der, long iterations) {
    const Pkcs12Ptr pkcs12 = DecodeForTest(der);
    // Unpacking yields a separate stack, so the edits only reach the file through the repack
    // below.
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(pkcs12.get());
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        // Only an encrypted safe has PBE parameters to edit; plain data safes are skipped.
        if (!PKCS7_type_is_encrypted(safe)) {
            continue;
        }
        X509_ALGOR* algorithm = safe->d.encrypted->enc_data->algorithm;
        auto* pbes2 = static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
        auto* kdf = static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter));
        ASN1_INTEGER_set(kdf->iter, iterations);
        // The inner PBKDF2 parameters are packed first because the outer PBES2 encoding embeds
        // them. In the reverse order the old count would survive.
        ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbes2->keyfunc->parameter);
        ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbes2, &algorithm->parameter);
        PBKDF2PARAM_free(kdf);
        PBE2PARAM_free(pbes2);
    }
    // This replaces the file's authsafes with the edited ones; the local stack is freed
    // afterwards.
    PKCS12_pack_authsafes(pkcs12.get(), safes);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return EncodeForTest(pkcs12.get());
}

// The user's store holds one valid certificate with an exportable key; the page is the
// attacker.
class HostileInputTest : public test::MethodsFixture {
  protected:
    // AddToMy stores the fixture's certificate in the personal store; later tests count their
    // additions on top of this one.
    HostileInputTest() { AddToMy(user); }

    json Info(const std::string& filter) {
        return Send({{"method", "GetIECertInfo"}, {"certFilter", filter}});
    }

    test::IssuedCert user = test::UserCertificate("王小明", "0A1B");
};

TEST_F(HostileInputTest, LongFiltersGetRepliesNotAStackOverflow) {
    for (const std::string filler : {" ", "0"}) {
        // 200000 blanks or zeros after S_SN= must give a plain not-found reply. The serial is
        // normalised by dropping blanks and leading zeros, so neither filter leaves a serial to
        // match.
        const std::string filter = "S_SN=" + std::string(200000, filler[0]);
        EXPECT_EQ(Info(filter)["errorCode"], "1214104") << "filler '" << filler << "'";
        // QueryIECert must give the same not-found code for the same filter.
        EXPECT_EQ(Send({{"method", "QueryIECert"}, {"certFilter", filter}, {"mima", "pw"}})
                      .value("errorCode", ""),
                  "1214104");
    }
    // The same normalisation still finds the certificate.
    EXPECT_EQ(Info("S_SN=" + std::string(100000, ' ') + "000a1b" +
                   std::string(100000, ' '))["certInfo"]["serial"],
              "0A1B");
    // A filter made only of slashes is accepted and still finds a certificate.
    EXPECT_EQ(Info("//" + std::string(100000, '/') + "//")["errorCode"], "0");
}

TEST_F(HostileInputTest, AStoredCertificateWithAnEndlessTimeIsSkippedAtEveryRequest) {
    // UTC0 makes the notAfter reported in the reply independent of the machine's time zone.
    const test::ScopedTimeZone utc("UTC0");
    test::CertSpec params;
    params.subject = {{"CN", "王小明"}};
    params.serialHex = "0B00";
    params.notBefore = test::kStoreNow - test::kDay;
    params.notAfterRaw =
        test::RawTime{V_ASN1_GENERALIZEDTIME, "20300101000000." + std::string(30000, '9') + "Z"};
    // KeyHandling::None stores the certificate without a key.
    AddToMy(test::MakeCertificate(params), test::KeyHandling::None);
    params.notAfterRaw = test::RawTime{V_ASN1_GENERALIZEDTIME, std::string(30000, '2') + "Z"};
    params.serialHex = "0B01";
    AddToMy(test::MakeCertificate(params), test::KeyHandling::None);

    // Twice: the store keeps the entries, and every later request still answers. A long
    // fraction of a second is a readable time; a time that is all digits is not, and its
    // certificate is skipped like one that does not decode.
    for (int round = 0; round < 2; ++round) {
        const json reply = Info("S_CN=王小明");
        EXPECT_EQ(reply["errorCode"], "0");
        EXPECT_EQ(reply["certInfo"]["serial"], "0B00");
        // The long fraction of a second is dropped, leaving the fourteen digits from year to
        // second.
        EXPECT_EQ(reply["certInfo"]["notAfter"], "20300101000000");
        EXPECT_EQ(Info("S_SN=0B01")["errorCode"], "1214104");
    }
}

// label names the test case, stringType is the ASN.1 string type used for the subject entries, and
// cn is the common name, which must reach the reply unchanged.
struct NameCase {
    const char* label;
    int stringType;
    std::string cn;
};

class NameStringTypes : public HostileInputTest, public testing::WithParamInterface<NameCase> {};

// Whatever string type encodes the subject, GetIECertInfo and CompareIECert must both report the
// common name as the same UTF-8 text.
TEST_P(NameStringTypes, ReachTheReplyAsText) {
    test::CertSpec params;
    params.subject = {{"C", "TW"}, {"CN", GetParam().cn}};
    params.subjectStringType = GetParam().stringType;
    params.serialHex = "0C01";
    params.notBefore = test::kStoreNow - test::kDay;  // newer than the fixture's certificate
    params.notAfter = test::kStoreNow + 30 * test::kDay;
    const test::IssuedCert named = test::MakeCertificate(params);
    AddToMy(named);

    const json info = Info("S_SN=0C01");
    ASSERT_EQ(info["errorCode"], "0") << info.dump();
    EXPECT_EQ(info["certInfo"]["cn"], GetParam().cn);

    // The hash is this certificate's own, so success means the CN filter reached it and its name
    // was decoded.
    const json compared = Send({{"method", "CompareIECert"},
                                {"certHash", CertSha256Hex(named.cert.get())},
                                {"certSerial", ""},
                                {"certFilter", "S_CN=" + GetParam().cn},
                                {"mima", "pw"}});
    EXPECT_EQ(compared["errorCode"], "0") << compared.dump();
    EXPECT_EQ(compared["certInfo"]["cn"], GetParam().cn);
}

// Each type is given text it can carry: ASCII for PrintableString and IA5String, and wider
// characters for the BMP, Universal, T61 and UTF-8 cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameStringTypes,
    testing::Values(NameCase{"BmpString", V_ASN1_BMPSTRING, "王小明"},
                    NameCase{"UniversalString", V_ASN1_UNIVERSALSTRING, "陳大文"},
                    NameCase{"T61String", V_ASN1_T61STRING, "Müller"},
                    NameCase{"Utf8String", V_ASN1_UTF8STRING, "林美玲"},
                    NameCase{"PrintableString", V_ASN1_PRINTABLESTRING, "USER 01"},
                    NameCase{"Ia5String", V_ASN1_IA5STRING, "user@example"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(HostileInputTest, FilesAskingForEndlessKeyDerivationAreUnreadable) {
    const std::string pfx = WritePfx(home / "plain.pfx", "file-pw");
    ASSERT_TRUE(DecodePkcs12(Bytes(pfx)));
    // A count exactly at kMaxPkcs12Iterations still decodes, so the limit itself is allowed.
    ASSERT_TRUE(DecodePkcs12(Bytes(WithMacIterations(pfx, kMaxPkcs12Iterations))));

    const std::string slowMac = WithMacIterations(pfx, 100'000'000);
    // slowMac raises the MAC count far past the limit; slowSafe raises the certificate safe's
    // PBKDF2 count by one past it.
    const std::string slowSafe = WithSafeIterations(pfx, kMaxPkcs12Iterations + 1);
    for (const std::string& der : {slowMac, slowSafe}) {
        // Refused from the structure alone, before any derivation.
        EXPECT_FALSE(DecodePkcs12(Bytes(der)));
        test::WriteFileBytes(home / "slow.pfx", der);

        // Each entry point that reads a PFX must refuse the file, each with its own error code:
        // the path query, the compare, and both imports.
        EXPECT_EQ(Send({{"method", "QueryPfxUserPath"}, {"userPath", home / "slow.pfx"}})
                      .value("errorCode", ""),
                  "1212014");
        EXPECT_EQ(Send({{"method", "ComparePfxCert"},
                        {"certHash", ""},
                        {"certSerial", "1001"},
                        {"userPfxPath", home / "slow.pfx"},
                        {"mima", "file-pw"}})
                      .value("errorCode", ""),
                  "1212012");
        EXPECT_EQ(Send({{"method", "ImportCertByMode"},
                        {"mima", "file-pw"},
                        {"userPfx", ToBase64(der)},
                        {"mode", "2"},
                        {"userPath", ""},
                        {"memberNo", "M001"}})
                      .value("errorCode", ""),
                  "1212013");
        EXPECT_EQ(Send({{"method", "ImportIECertWithPfxFile"},
                        {"pfxMima", "file-pw"},
                        {"userPath", home / "slow.pfx"}})
                      .value("errorCode", ""),
                  "1212013");
    }
}

TEST_F(HostileInputTest, AFileWithMoreKeysThanAPersonHoldsIsRefusedBeforeItsKeysAreOpened) {
    const test::TestChain chain = test::MakeChain("王小明", "1001");
    const std::vector<test::IssuedCert> keyed =
        test::MakeCertificates(chain.intermediate, kMaxPkcs12Keys, "Keyed ", "3");
    test::Pkcs12Spec params;
    params.password = "keys";
    params.entity = &chain.user;
    // The file is rebuilt from params on every call, so each import sees the current moreEntities.
    const auto import = [&] {
        return Send({{"method", "ImportCertByMode"},
                     {"mima", "keys"},
                     {"userPfx", ToBase64(test::MakePkcs12(params))},
                     {"mode", "2"},
                     {"userPath", ""},
                     {"memberNo", "M001"}})
            .value("errorCode", "");
    };
    // The entity's key plus kMaxPkcs12Keys - 1 more makes exactly kMaxPkcs12Keys keys.
    for (int i = 0; i + 1 < kMaxPkcs12Keys; ++i) {
        params.moreEntities.push_back(&keyed[i]);
    }
    ASSERT_EQ(import(), "0") << "as many keys as the limit";
    EXPECT_EQ(Held(SystemStore::My).size(), 1u + kMaxPkcs12Keys);  // fixture's and the file's

    // One more key exceeds the limit by one, and the whole file is refused.
    params.moreEntities.push_back(&keyed.back());
    EXPECT_EQ(import(), "1212013");
    EXPECT_EQ(Held(SystemStore::My).size(), 1u + kMaxPkcs12Keys) << "nothing of it is kept";
}

TEST_F(HostileInputTest, AThousandCertificatesImportInOneChangeOfTheStore) {
    const test::TestChain chain = test::MakeChain("王小明", "1001");
    // 1000 extra certificates go into the file's chain, next to the intermediate and root.
    const std::vector<test::IssuedCert> extras =
        test::MakeCertificates(chain.intermediate, 1000, "Extra ", "2");
    test::Pkcs12Spec params;
    params.password = "many";
    params.entity = &chain.user;
    params.chain = {&chain.intermediate, &chain.root};
    for (const test::IssuedCert& extra : extras) {
        params.chain.push_back(&extra);
    }
    const json reply = Send({{"method", "ImportCertByMode"},
                             {"mima", "many"},
                             {"userPfx", ToBase64(test::MakePkcs12(params))},
                             {"mode", "2"},
                             {"userPath", ""},
                             {"memberNo", "M001"}});
    ASSERT_EQ(reply["errorCode"], "0") << reply.dump();
    // The counts show where each certificate went: the root to Root, the intermediate to Ca, and
    // the user certificate and all 1000 extras to My.
    EXPECT_EQ(Held(SystemStore::My).size(), 1u + 1u + 1000u);  // fixture's, user's, extras
    EXPECT_EQ(Held(SystemStore::Ca).size(), 1u);
    EXPECT_EQ(Held(SystemStore::Root).size(), 1u);
}

TEST_F(HostileInputTest, OversizeMessagesAreRefusedAndLongValuesCutInTheLog) {
    // The certFilter alone is kMaxPageMessageBytes long, so the whole JSON exceeds the limit.
    const std::string huge =
        json({{"method", "GetIECertInfo"}, {"certFilter", std::string(kMaxPageMessageBytes, 'x')}})
            .dump();
    // HandleWebMessage is called directly with the portal origin, so only the size can cause the
    // refusal.
    bridge.HandleWebMessage(view, test::PageString(huge, test::kPortalOrigin));
    EXPECT_TRUE(view.posted.empty());
    EXPECT_TRUE(ui.errorBoxes.empty());
    EXPECT_TRUE(LogHas("ERROR - 拒絕處理過大的訊息，長度: " + std::to_string(huge.size())));
    // The request is refused before it is logged as received. Only its length is recorded, with no
    // reply and no error box.
    EXPECT_FALSE(LogHas("收到請求"));

    // Below the limit the request is served, and its log line keeps only the start of the value.
    const std::string filter = "S_CN=" + std::string(kMaxPageMessageBytes / 2, 'y');
    EXPECT_EQ(Info(filter)["errorCode"], "1214104");
    // Everything past kMaxLogValueChars is left out of the log line. For example, with a cap of
    // 1000 and a 5000-character filter, 4000 bytes are reported as omitted.
    const size_t omitted = filter.size() - kMaxLogValueChars;
    EXPECT_TRUE(LogHas("certFilter : " + filter.substr(0, kMaxLogValueChars) + "…（省略 " +
                       std::to_string(omitted) + " 位元組）\n"));
    // A request carrying a value of half the message limit leaves the log below three times the
    // value cap plus 4096 bytes.
    EXPECT_LT(Log().size(), 3 * kMaxLogValueChars + 4096);
}

TEST_F(HostileInputTest, AnIdentityNumberIsNeverCutInTwoInTheLog) {
    // The identity number starts 5 characters before the cap, so a plain cut would leave "A1234"
    // in the log. Instead the cut moves back to before the number, dropping its 10 characters and
    // the 10 'b's, 20 bytes in all.
    const std::string before(kMaxLogValueChars - 5, 'a');
    Info(before + "A123456789" + std::string(10, 'b'));
    EXPECT_TRUE(LogHas("certFilter : " + before + "…（省略 20 位元組）\n")) << Log();
    EXPECT_FALSE(LogHas("A1234"));
}

TEST_F(HostileInputTest, TheLogKeepsItsSizeWhileRunning) {
    // This writes twice kMaxLogFileBytes in cap-sized lines through the running logger.
    for (unsigned long long written = 0; written < 2 * kMaxLogFileBytes;
         written += kMaxLogValueChars) {
        Logger::Info(std::string(kMaxLogValueChars, 'z'));
    }
    struct stat st = {};
    ASSERT_EQ(::stat((home / ".velkapc/velkapc.log").c_str(), &st), 0);
    // The file must stay within its limit while still holding recent lines, rather than being
    // emptied.
    EXPECT_LE(static_cast<unsigned long long>(st.st_size), kMaxLogFileBytes);
    EXPECT_GT(static_cast<unsigned long long>(st.st_size), 0u);
}

TEST_F(HostileInputTest, APathToAFifoIsAnUnreadableFileAtOnce) {
    const std::string fifo = home / "pipe.pfx";
    // mkfifo creates a named pipe with a .pfx name that no writer ever opens.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody ever opens the other end: a blocking open would hang here for good.
    EXPECT_EQ(Send({{"method", "QueryPfxUserPath"}, {"userPath", fifo}})["errorCode"], "1212011");
    EXPECT_EQ(Send({{"method", "ComparePfxCert"},
                    {"certHash", ""},
                    {"certSerial", "1001"},
                    {"userPfxPath", fifo},
                    {"mima", "pw"}})["errorCode"],
              "1212012");
    EXPECT_EQ(Send({{"method", "ImportIECertWithPfxFile"},
                    {"pfxMima", "pw"},
                    {"userPath", fifo}})["errorCode"],
              "1212012");
}

}  // namespace
}  // namespace velka
