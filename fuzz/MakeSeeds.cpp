// Writes the seed corpus of every fuzz target: fuzz_seeds CORPUS-FOLDER makes one folder per
// target with well-formed inputs (certificates, certificate files, store and key files, notes,
// signed updates, settings, page requests) generated afresh, never checked in.
#include <elf.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CertFactory.h"
#include "FuzzSupport.h"
#include "StoreKeyHelpers.h"
#include "TestDeployment.h"
#include "UpdateSigning.h"
#include "certstore/KeySet.h"
#include "certstore/SecretKeyring.h"
#include "certstore/StoreFileFormat.h"
#include "certstore/StoreKey.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/SealedSecret.h"
#include "support/TextEncoding.h"

namespace velka::fuzz {
namespace {

using nlohmann::json;

class Corpus {
  public:
    explicit Corpus(std::string root) : root_(std::move(root)) {}

    void Add(const std::string& target, const std::string& bytes) {
        const std::string folder = root_ + "/" + target;
        std::filesystem::create_directories(folder);
        test::WriteFileBytes(folder + "/seed-" + std::to_string(++count_), bytes);
    }

  private:
    std::string root_;
    int count_ = 0;
};

std::string Str(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The smallest executable the note reader accepts: an ELF header, one note section holding
// the "velkapc" note, and the section table.
std::string ElfWithNote(const std::string& version) {
    std::string note;
    const std::string name("velkapc\0", 8);
    std::string content = "ProductVersion=" + version;
    content.resize((content.size() + 1 + 3) / 4 * 4, '\0');
    Elf64_Nhdr header{static_cast<Elf64_Word>(name.size()), static_cast<Elf64_Word>(content.size()),
                      1};
    note.append(reinterpret_cast<const char*>(&header), sizeof header);
    note += name + content;

    Elf64_Ehdr elf{};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_type = ET_EXEC;
    elf.e_machine = EM_X86_64;
    elf.e_version = EV_CURRENT;
    elf.e_ehsize = sizeof(Elf64_Ehdr);
    elf.e_shentsize = sizeof(Elf64_Shdr);
    elf.e_shnum = 2;
    elf.e_shoff = sizeof(Elf64_Ehdr) + note.size();
    Elf64_Shdr sections[2]{};
    sections[1].sh_type = SHT_NOTE;
    sections[1].sh_offset = sizeof(Elf64_Ehdr);
    sections[1].sh_size = note.size();
    sections[1].sh_addralign = 4;
    std::string file(reinterpret_cast<const char*>(&elf), sizeof elf);
    file += note;
    file.append(reinterpret_cast<const char*>(sections), sizeof sections);
    return file;
}

// The certificate file with its MAC iteration count rewritten.
std::string WithMacIterations(const std::string& der, long iterations) {
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    const Pkcs12Ptr pkcs12(d2i_PKCS12(nullptr, &data, static_cast<long>(der.size())));
    const ASN1_INTEGER* count = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, pkcs12.get());
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(count), iterations);
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(pkcs12.get(), &out);
    std::string rewritten(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return rewritten;
}

void Make(Corpus& corpus) {
    const test::TestChain chain = test::MakeChain("王小明", "0A1B");
    test::CertSpec bmp;
    bmp.subject = {{"C", "TW"}, {"O", "Velka/Test"}, {"CN", "陳大文"}};
    bmp.subjectStringType = V_ASN1_BMPSTRING;
    bmp.notBeforeRaw = test::RawTime{V_ASN1_GENERALIZEDTIME, "20250101000000.5Z"};
    bmp.notAfterRaw = test::RawTime{V_ASN1_UTCTIME, "491231235959+0800"};
    const test::IssuedCert bmpCert = test::MakeCertificate(bmp, &chain.intermediate);

    // Once a crash: a validity time tens of thousands of characters long.
    test::CertSpec endless;
    endless.notAfterRaw = test::RawTime{V_ASN1_GENERALIZEDTIME, std::string(30000, '2') + "Z"};
    const test::IssuedCert endlessCert = test::MakeCertificate(endless);

    for (X509* cert : {chain.user.cert.get(), chain.intermediate.cert.get(), chain.root.cert.get(),
                       bmpCert.cert.get(), endlessCert.cert.get()}) {
        corpus.Add("certificate", test::CertToDer(cert));
    }

    // Certificate files: modern and legacy protection, one iteration each so that the fuzzer
    // spends its time on the structure, with and without the chain.
    test::Pkcs12Spec modern;
    modern.password = kSeedPassword;
    modern.entity = &chain.user;
    modern.chain = {&chain.intermediate, &chain.root};
    modern.iterations = 1;
    test::Pkcs12Spec legacy = modern;
    legacy.keyPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    legacy.certPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    legacy.macDigest = "SHA1";
    legacy.chain = {&bmpCert};
    const std::string modernPfx = test::MakePkcs12(modern);
    for (const std::string& pfx : {modernPfx, test::MakePkcs12(legacy)}) {
        corpus.Add("pkcs12", pfx);
    }
    // Once a hang: a MAC asking for 10^8 iterations.
    test::Pkcs12Spec counted = modern;
    counted.iterations = 2;  // a count of one is left out of the file, and could not be rewritten
    corpus.Add("pkcs12", WithMacIterations(test::MakePkcs12(counted), 100'000'000));

    // Store files and a key file.
    corpus.Add("store_file", Str(SerializeStoreFile({})));
    corpus.Add("store_file",
               Str(SerializeStoreFile({StoreCertificate(CertDer(chain.user.cert.get()), "k1"),
                                       StoreCertificate(CertDer(bmpCert.cert.get()))})));
    {
        const test::TempHome keyHome;
        std::filesystem::create_directory(keyHome / "keys");
        // Sealed under a store key in a file, as where no keyring answers.
        const test::NoSessionBus noKeyring;
        StoreKey storeKey(keyHome.path(), SecretServiceKeyring());
        KeySet keys(keyHome / "keys", storeKey);
        const std::string name = keys.Store(chain.user.key.get(), true, true);
        corpus.Add("store_file", test::ReadFileBytes(keyHome / ("keys/" + name)));
    }

    corpus.Add("version_note", ElfWithNote("1.0.2.20250101"));
    const test::UpdatePublisher publisher = test::MakeUpdatePublisher("Seed");
    corpus.Add("update_signature",
               test::SignUpdateBytes(ElfWithNote("1.0.3.20250101"), publisher.signer));

    const json settings = {{"portalOrigin", "https://portal.example:8443"},
                           {"businessNo", "12345678"},
                           {"hashKey1", test::kTestHashKey1},
                           {"hashKey2", test::kTestHashKey2},
                           {"updateTrustAnchor", "update-ca.pem"},
                           {"portalTrustAnchor", "portal-ca.pem"},
                           {"extraNavigationOrigins", json::array({"https://login.example"})}};
    corpus.Add("settings", settings.dump(2));
    corpus.Add("settings", R"({"portalOrigin": "https://p", "businessNo": 2e500})");

    for (const std::string& text :
         {std::string("王小明 A123456789 XA1234567890"), Utf8ToBig5("憑證　密碼 成功"),
          std::string("\xEF\xBB\xBF\xF0\x9F\x94\x91 \xED\xA0\x80 \xC3"), std::string()}) {
        corpus.Add("text", text);
    }

    corpus.Add("base64", "QUJD");
    corpus.Add("base64", "Zm9vYg==\n");
    corpus.Add("base64", Base64Encode(modernPfx));

    const std::string record = "\n0A1B\n王小明\nC=TW,CN=王小明\nC=TW,O=Velka Test,CN=Root\n";
    for (const std::string filter :
         {"S_SN= 000a1b ", "//S_CN=|$王//I_O=Velka,S_CL=//", "x//S_SN=1", "S_O=TW,I_", ""}) {
        corpus.Add("filter", filter + record);
    }

    corpus.Add("password_holder", "Pa55-word 密碼");
    const std::vector<unsigned char> sealed = SealUnderProcessKey("sealed");
    corpus.Add("password_holder", std::string(sealed.begin(), sealed.end()));

    // One request of every method; paths stay in the fuzzer's home folder.
    const std::string b64 = Base64Encode(modernPfx);
    const std::string hash = CertSha256Hex(chain.user.cert.get());
    const std::vector<json> requests{
        {{"method", "GetVersion"}},
        {{"method", "GetIdentifyNo"}, {"memberNo", "M001"}, {"hashKeyNo", "1"}},
        {{"method", "QueryIECert"}, {"certFilter", "S_CN=王小明"}, {"mima", "pw"}},
        {{"method", "GetIECertInfo"}, {"certFilter", "S_SN=0A1B//S_O=x"}},
        {{"method", "QueryPfxCert"}},
        {{"method", "ChangePfxMima"}, {"oldMima", kSeedPassword}, {"newMima", "n"}, {"sn", "0A1B"}},
        {{"method", "CompareIECert"},
         {"certHash", hash},
         {"certSerial", "0A1B"},
         {"certFilter", ""},
         {"mima", "pw"}},
        {{"method", "ComparePfxCert"},
         {"certHash", hash},
         {"certSerial", ""},
         {"userPfxPath", "[@user]/seed.pfx"},
         {"mima", kSeedPassword}},
        {{"method", "QueryPfxUserPath"}, {"userPath", "[@user]/seed.pfx"}},
        {{"method", "GetPfxCertInfo"}},
        {{"method", "SetCertMima"}, {"mima", kSeedPassword}},
        {{"method", "ImportIECertWithPfxFile"},
         {"pfxMima", kSeedPassword},
         {"userPath", "[@user]/seed.pfx"}},
        {{"method", "ImportCertByMode"},
         {"mima", kSeedPassword},
         {"userPfx", b64},
         {"mode", "3"},
         {"userPath", "[@user]/saved/"},
         {"memberNo", "M001"}},
        // Names that would leave the folder they are saved into.
        {{"method", "ImportCertByMode"},
         {"mima", kSeedPassword},
         {"userPfx", "AA=="},
         {"mode", "1"},
         {"userPath", "[@user]/saved/"},
         {"memberNo", "M001"},
         {"pcDefaultPfxName", std::string("../a/b\0c", 9)}},
        {{"method", "ExportCertDlg"},
         {"userPath", "[@user]/"},
         {"certFilter", ""},
         {"memberNo", "M001"},
         {"pfxMima", "pw"}},
        {{"method", "ExportCert"},
         {"certFilter", "S_CN=王小明"},
         {"userPath", "[@user]/exported.pfx"},
         {"pfxMima", "pw"}},
        {{"method", "SelectFilePath"}},
        {{"method", "SelectFolderPath"}},
        {{"method", "GenIdentifyNo"}, {"memberNo", "M001"}, {"idNo", "A123456789"}},
        {{"method", "Logout"}},
        {{"method", "DelData"}},
        {{"method", "Close"}},
    };
    for (const json& request : requests) {
        corpus.Add("bridge", request.dump());
    }
}

// Call sequences for the token (Pkcs11FuzzInput.h): a session, a search and the attributes of
// an object; signing with each key type and decrypting, each with a length query first. The
// objects are numbered as the fuzz store holds them: certificates 1 to 3, then the RSA private
// and public key 4 and 5, the EC ones 6 and 7.
void MakePkcs11Seeds(Corpus& corpus) {
    const std::string open = {0, 4};
    const std::string data = std::string(1, 10) + "0123456789";
    const std::vector<std::string> sequences = {
        open + std::string{2, 0, 0, 3, 0, 16, 4, 0, 5, 0, 1, 3, 3, 40, 1, 4, 0, 0, 14, 16, 1},
        open + std::string{6, 0, 4, 1, 3, 0} + std::string{7, 0} + data + std::string(1, 0) +
            std::string{7, 0} + data + std::string(1, 64),
        open + std::string{6, 0, 4, 1, 6, 1, 2, 2, 32} + std::string{8, 0, 5} + "hello" +
            std::string{9, 0, 64},
        open + std::string{6, 0, 6, 1, 10, 0} + std::string{7, 0} + data + std::string(1, 16),
        open + std::string{10, 0, 4, 1, 2, 2, 0, 2, 2, 1} + std::string{11, 0, 0} +
            std::string(256, 'x') + std::string(1, 64),
    };
    for (const std::string& sequence : sequences) {
        corpus.Add("pkcs11", sequence);
    }
}

}  // namespace
}  // namespace velka::fuzz

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds CORPUS-FOLDER\n";
        return 2;
    }
    velka::fuzz::Corpus corpus(argv[1]);
    velka::fuzz::Make(corpus);
    velka::fuzz::MakePkcs11Seeds(corpus);
    return 0;
}
