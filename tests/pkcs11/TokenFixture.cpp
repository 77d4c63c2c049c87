/*
 * Implements the PKCS#11 test fixture: loading the token module once per test program, deriving
 * the CKA_ID a certificate's key should carry, filling the user's stores and the files and NSS
 * database that outside tools read, and wrapping the session calls the tests make. Open
 * initialises the module and opens the session that Find, FindById, Attribute and Sign then use,
 * and it sets opened so that TearDown finalises only a module that was initialised. OpenWithKeys
 * runs Open and looks up the RSA and EC private keys by the IDs KeyIdHex computes, so it expects
 * the token to show those keys, as after FillStore. StoreSnapshot reads the store folder directly,
 * without going through the module.
 */
#include "TokenFixture.h"

#include <dlfcn.h>
#include <openssl/core_names.h>

#include <filesystem>

#include "StoreKeyHelpers.h"
#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka::test {

CK_FUNCTION_LIST* TokenModule() {
    // The lambda runs on the first call only. Its result, including a null list after a failure,
    // is kept for every later call and test, and a null list stops each test at Open.
    static CK_FUNCTION_LIST* list = [] {
        void* library = ::dlopen(VELKA_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << "dlopen: " << ::dlerror();
            return static_cast<CK_FUNCTION_LIST*>(nullptr);
        }
        const auto get =
            reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
        CK_FUNCTION_LIST* functions = nullptr;
        // A missing symbol or a failing C_GetFunctionList leaves functions null, and null is what
        // is returned.
        if (get == nullptr || get(&functions) != CKR_OK) {
            ADD_FAILURE() << "no function list";
        }
        return functions;
    }();
    return list;
}

std::string KeyIdHex(X509* certificate) {
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    // RSA: SHA-1 over the modulus as BN_bn2bin writes it, big-endian with no leading zero bytes. A
    // 2048-bit modulus gives 256 bytes, hashed to 20 bytes, which is 40 hex characters.
    if (EVP_PKEY_is_a(key, "RSA") == 1) {
        BIGNUM* modulus = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus);
        // Takes ownership of the BIGNUM that EVP_PKEY_get_bn_param allocated, so it is freed on
        // return.
        const BignumPtr owner(modulus);
        std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(modulus)));
        BN_bn2bin(modulus, bytes.data());
        return HexLower(Sha1(bytes));
    }
    // Any other key: SHA-1 over the contents of the subjectPublicKey bit string, which for EC is
    // the encoded point, for example 65 bytes for an uncompressed P-256 point.
    const unsigned char* point = nullptr;
    int length = 0;
    X509_PUBKEY_get0_param(nullptr, &point, &length, nullptr, X509_get_X509_PUBKEY(certificate));
    return HexLower(Sha1({point, static_cast<size_t>(length)}));
}

CommandResult RunWithModule(const std::string& command) {
#ifdef VELKA_SANITIZER_RUNTIME
    // The macro is a string literal joined to the prefix at compile time. Leak detection is off so
    // that the tool's exit status reflects the command and not leak reports.
    return RunCommand("env LD_PRELOAD=" VELKA_SANITIZER_RUNTIME " ASAN_OPTIONS=detect_leaks=0 " +
                      command);
#else
    return RunCommand(command);
#endif
}

IssuedCert TokenFixture::MakeEcUser() {
    CertSpec params;
    params.subject = {{"CN", "EC User"}};
    params.serialHex = "0E01";
    params.isCa = false;
    params.ecCurve = "P-256";
    return MakeCertificate(params);
}

// A key of its own, so that its identifier is not the RSA user's.
IssuedCert TokenFixture::MakeKeylessUser() {
    CertSpec params;
    params.subject = {{"CN", "No Key User"}};
    params.serialHex = "0C01";
    params.isCa = false;
    params.keyIndex = 3;
    return MakeCertificate(params);
}

void TokenFixture::FillStore() {
    AddToMy(chain.user);
    // The EC key goes in as not exportable and the third certificate goes in with no key, so the
    // tests see one of each case.
    AddToMy(ecUser, KeyHandling::NotExportable);
    AddToMy(keyless, KeyHandling::None);
    const std::unique_ptr<CertStore> ca = stores.OpenSystemStore(SystemStore::Ca);
    ASSERT_TRUE(ca);
    // The CA store gets only the intermediate, which issued the RSA user's certificate.
    ASSERT_TRUE(ca->AddNewer(StoreCertificate(CertDer(chain.intermediate.cert.get()))));
}

void TokenFixture::FillStoreInTheKeyring() {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run through tests/scripts/with-secret-service";
    FillStore();
}

void TokenFixture::WriteCertificateFiles() {
    WriteFileBytes(home / "rsa.pem", CertToPem(chain.user.cert.get()));
    WriteFileBytes(home / "ec.pem", CertToPem(ecUser.cert.get()));
}

void TokenFixture::MakeNssDatabaseWithModule() {
    std::filesystem::create_directory(home / "nssdb");
    // The database is created first, with an empty password, so that modutil can add the module
    // without a password prompt.
    ASSERT_EQ(RunCommand("certutil -N -d " + NssDatabase() + " --empty-password").status, 0);
    // -force skips modutil's confirmation prompt; it runs through RunWithModule because it loads
    // the library.
    const CommandResult added = RunWithModule("modutil -add velkapc-test -force -dbdir " +
                                              NssDatabase() + " -libfile " + VELKA_PKCS11_MODULE);
    ASSERT_EQ(added.status, 0) << added.output;
}

void TokenFixture::Open() {
    ASSERT_NE(p11, nullptr);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // opened is set right after C_Initialize succeeds and before the session opens, so TearDown
    // still finalises if C_OpenSession fails.
    opened = true;
    // Slot 1, and no CKF_RW_SESSION flag, so the session is read-only.
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
}

void TokenFixture::OpenWithKeys() {
    Open();
    // The IDs computed from the certificates must match the token's CKA_ID values; a mismatch
    // leaves CK_INVALID_HANDLE and the asserts below stop the test.
    rsaKey = FindById(CKO_PRIVATE_KEY, KeyIdHex(chain.user.cert.get()));
    ecKey = FindById(CKO_PRIVATE_KEY, KeyIdHex(ecUser.cert.get()));
    ASSERT_NE(rsaKey, CK_INVALID_HANDLE);
    ASSERT_NE(ecKey, CK_INVALID_HANDLE);
}

void TokenFixture::TearDown() {
    if (opened) {
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    }
}

// attributes is taken by value, and its pValue pointers refer to the caller's objects, which stay
// alive for the whole call.
std::vector<CK_OBJECT_HANDLE> TokenFixture::Find(std::vector<CK_ATTRIBUTE> attributes) {
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(p11->C_FindObjectsInit(session, attributes.data(), attributes.size()), CKR_OK);
    // Batches of three mean that more than three matches take several C_FindObjects calls. The
    // loop ends on a zero count or on any error, keeping what was found so far.
    CK_OBJECT_HANDLE batch[3];
    CK_ULONG count = 0;
    while (p11->C_FindObjects(session, batch, 3, &count) == CKR_OK && count > 0) {
        found.insert(found.end(), batch, batch + count);
    }
    // C_FindObjectsFinal runs on every path, so the session can start another search.
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    return found;
}

std::vector<CK_OBJECT_HANDLE> TokenFixture::FindClass(CK_OBJECT_CLASS objectClass) {
    return Find({{CKA_CLASS, &objectClass, sizeof objectClass}});
}

CK_OBJECT_HANDLE TokenFixture::FindById(CK_OBJECT_CLASS objectClass, const std::string& idHex) {
    // A hex string that does not decode becomes an empty ID rather than an error.
    std::vector<unsigned char> id = HexDecode(idHex).value_or(std::vector<unsigned char>{});
    const std::vector<CK_OBJECT_HANDLE> found =
        Find({{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, id.data(), id.size()}});
    EXPECT_LE(found.size(), 1u);
    return found.empty() ? CK_INVALID_HANDLE : found.front();
}

std::vector<unsigned char> TokenFixture::Attribute(CK_OBJECT_HANDLE object,
                                                   CK_ATTRIBUTE_TYPE type) {
    // Two calls: the first, with a null pValue, only asks for the length, and the second fills a
    // buffer of that size. A failing first call gives an empty vector, just as an empty attribute
    // does.
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (p11->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) {
        return {};
    }
    std::vector<unsigned char> value(attribute.ulValueLen);
    attribute.pValue = value.data();
    EXPECT_EQ(p11->C_GetAttributeValue(session, object, &attribute, 1), CKR_OK);
    return value;
}

CK_RV TokenFixture::Sign(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const std::string& data,
                         std::vector<unsigned char>* signature) {
    if (const CK_RV rv = p11->C_SignInit(session, &mechanism, key); rv != CKR_OK) {
        return rv;
    }
    // C_Sign takes a non-const pointer, so the string's bytes are passed through a const_cast.
    auto* bytes = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    CK_ULONG length = 0;
    // A null output buffer first asks for the signature length; the second call may report a
    // shorter length, and resize keeps that.
    if (const CK_RV rv = p11->C_Sign(session, bytes, data.size(), nullptr, &length); rv != CKR_OK) {
        return rv;
    }
    std::vector<unsigned char> out(length);
    const CK_RV rv = p11->C_Sign(session, bytes, data.size(), out.data(), &length);
    out.resize(length);
    // The signature is handed over whenever the pointer is given, including after a failing second
    // call; rv tells which case it is.
    if (signature != nullptr) {
        *signature = std::move(out);
    }
    return rv;
}

std::map<std::string, std::string> TokenFixture::StoreSnapshot() const {
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map.
    if (!std::filesystem::exists(StoreFolder())) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(StoreFolder())) {
        const std::string path = entry.path().string();
        // Folders get a marker value, so an added or removed empty folder still changes the
        // snapshot.
        files[path] = entry.is_regular_file() ? ReadFileBytes(path) : std::string("<folder>");
    }
    return files;
}

}  // namespace velka::test
