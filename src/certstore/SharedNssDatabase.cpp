/*
 * Writes certificates, with private keys for the user's own store, into an NSS SQL database
 * folder, and removes them again. Each Publish or Unpublish call opens the database through
 * OpenDatabase, which creates the folder, starts its own NSS context, takes the internal key slot
 * and logs in with the empty password. If any of these steps fails, the call does nothing.
 * PublishOne looks each certificate up by its DER bytes. It imports a missing key as PKCS#8 before
 * a missing certificate, and names that certificate from its subject and fingerprint. The slot and
 * then the context are released when the call ends.
 */
#include "certstore/SharedNssDatabase.h"

#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <sys/stat.h>

#include <openssl/core_names.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/ExecutablePath.h"
#include "support/Logger.h"
#include "support/UserProfile.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

// These deleters let unique_ptr hand each NSS object back to NSS when it leaves scope;
// OpenDatabase's members and the locals below rely on them.
struct NssContextCloser {
    void operator()(NSSInitContext* context) const { NSS_ShutdownContext(context); }
};
using NssContextPtr = std::unique_ptr<NSSInitContext, NssContextCloser>;

struct SlotFreer {
    void operator()(PK11SlotInfo* slot) const { PK11_FreeSlot(slot); }
};
using SlotPtr = std::unique_ptr<PK11SlotInfo, SlotFreer>;

struct CertDestroyer {
    void operator()(CERTCertificate* certificate) const { CERT_DestroyCertificate(certificate); }
};
using NssCertPtr = std::unique_ptr<CERTCertificate, CertDestroyer>;

struct PrivateKeyDestroyer {
    void operator()(SECKEYPrivateKey* key) const { SECKEY_DestroyPrivateKey(key); }
};
using NssPrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyDestroyer>;

// Prefixes every message with this module's fixed label before passing it to Logger at the given
// level.
void Log(const std::wstring& message, const wchar_t* level) {
    Logger::Write(L"共用 NSS 資料庫: " + message, level);
}

// Reads the thread's last NSPR error code and returns its symbolic name, or "NSS error" plus the
// number when NSPR has no name for it. Call it right after the failing NSS call, before another
// call can replace the code.
std::wstring NssError() {
    const PRErrorCode code = PR_GetError();
    const char* name = PR_ErrorToName(code);
    return WideForMessage(name != nullptr ? name : "NSS error " + std::to_string(code));
}

// The full SHA-256 of the DER in uppercase hex, used to identify certificates in the log; Nickname
// keeps only the first 8 characters of the same text.
std::wstring Fingerprint(std::span<const unsigned char> der) {
    return WideForMessage(HexUpper(Sha256(der)));
}

// The SECItem points into the span without copying, so the span's bytes must stay alive through
// every NSS call that is given the item.
SECItem Item(std::span<const unsigned char> bytes) {
    return SECItem{siBuffer, const_cast<unsigned char*>(bytes.data()),
                   static_cast<unsigned int>(bytes.size())};
}

// Creates the folder (and ~/.pki) private to the user when absent, as the browsers do.
bool EnsureFolder(const std::string& folder) {
    // Only the immediate parent is created: for $HOME/.pki/nssdb that is $HOME/.pki, and a deeper
    // missing ancestor makes mkdir fail. EEXIST is accepted so that existing folders pass. The
    // final stat confirms a directory, because a plain file of that name also yields EEXIST. A
    // path such as "/nssdb" skips the parent step.
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = folder.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st = {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The database opened for one change, and its slot ready for writing keys. Every NSS object
// taken from it is released before it closes, or NSS would stay initialised on this path.
class OpenDatabase {
  public:
    // Each failure logs and returns with ready_ still false, leaving whatever was already acquired
    // to the destructor; callers must check Ready before using Slot.
    explicit OpenDatabase(const std::string& folder) {
        if (!EnsureFolder(folder)) {
            Log(L"無法建立資料夾 " + WideForMessage(folder), L"ERROR");
            return;
        }
        // The sql: prefix selects NSS's SQLite-format database rather than the older format.
        const std::string configDir = "sql:" + folder;
        // No root module: the engine loads its own, and the store needs none.
        context_.reset(
            NSS_InitContext(configDir.c_str(), "", "", "", nullptr, NSS_INIT_NOROOTINIT));
        if (!context_) {
            Log(L"無法開啟 " + WideForMessage(configDir) + L" (" + NssError() + L")", L"ERROR");
            return;
        }
        // The internal key slot is the token of this database that holds private keys; every
        // lookup, import and deletion below goes through it.
        slot_.reset(PK11_GetInternalKeySlot());
        if (!slot_) {
            Log(L"找不到資料庫的 slot (" + NssError() + L")", L"ERROR");
            return;
        }
        // A brand-new database has no password yet; setting the empty one makes the token usable
        // without a prompt.
        if (PK11_NeedUserInit(slot_.get()) &&
            PK11_InitPin(slot_.get(), nullptr, "") != SECSuccess) {
            Log(L"無法以空白密碼初始化資料庫 (" + NssError() + L")", L"ERROR");
            return;
        }
        // The empty password is tried only when the token needs a login and is not already logged
        // in. A database with a real master password fails here and is skipped.
        if (PK11_NeedLogin(slot_.get()) && !PK11_IsLoggedIn(slot_.get(), nullptr) &&
            PK11_CheckUserPassword(slot_.get(), "") != SECSuccess) {
            // The function-local static once_flag limits the warning to one line per process,
            // however often a protected database is met.
            static std::once_flag once;
            std::call_once(once, [] { Log(L"資料庫設有主密碼，略過發布", L"WARN"); });
            return;
        }
        ready_ = true;
    }
    // The slot reference is freed before the context is shut down, matching the rule stated for
    // this class.
    ~OpenDatabase() {
        slot_.reset();
        context_.reset();
    }
    // Not copyable: two copies would free the same slot and shut down the same context twice.
    OpenDatabase(const OpenDatabase&) = delete;
    OpenDatabase& operator=(const OpenDatabase&) = delete;

    bool Ready() const { return ready_; }
    PK11SlotInfo* Slot() const { return slot_.get(); }

  private:
    NssContextPtr context_;
    SlotPtr slot_;
    bool ready_ = false;
};

// The private key as PKCS#8 DER; empty when it cannot be encoded.
std::vector<unsigned char> Pkcs8Der(EVP_PKEY* key) {
    using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                                     OpenSslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
    // The first i2d call, with a null output, only measures the encoding. The second writes into a
    // buffer of exactly that length.
    const Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key));
    const int length = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), nullptr) : 0;
    if (length <= 0) {
        return {};
    }
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &out);
    return der;
}

// What NSS derives the key's identifier from, so that the certificate finds its key: the
// modulus of an RSA key, the public point of an EC key.
std::vector<unsigned char> PublicValue(EVP_PKEY* key) {
    // An RSA key gives its modulus as unsigned big-endian bytes without leading zeros; for
    // example, a 2048-bit modulus yields 256 bytes. Every other key type takes the
    // encoded-public-key path below.
    if (EVP_PKEY_is_a(key, "RSA")) {
        BIGNUM* modulus = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
            return {};
        }
        // Takes ownership of the BIGNUM that get_bn_param allocated, so it is freed on return.
        const BignumPtr owner(modulus);
        std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(modulus)));
        BN_bn2bin(modulus, bytes.data());
        return bytes;
    }
    // The first call, with a null buffer, reports the length. The second call fills the buffer and
    // may report a shorter final length, hence the resize.
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &length) != 1) {
        return {};
    }
    std::vector<unsigned char> bytes(length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, bytes.data(),
                                        bytes.size(), &length) != 1) {
        return {};
    }
    bytes.resize(length);
    return bytes;
}

// The subject's common name (or the whole subject) and a part of the fingerprint, so that the
// name is unique and tells the user where the certificate came from.
std::string Nickname(std::span<const unsigned char> der) {
    // d2i_X509 advances p. A certificate that fails to decode still gets a nickname, built from
    // the fallback name.
    const unsigned char* p = der.data();
    const X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    std::string name;
    if (certificate) {
        const X509_NAME* subject = X509_get_subject_name(certificate.get());
        // Searching from -1 finds the first common-name entry only. ASN1_STRING_to_UTF8 allocates
        // the UTF-8 copy, which is freed below on every path; OPENSSL_free accepts null.
        const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        unsigned char* utf8 = nullptr;
        const int length =
            index < 0 ? -1
                      : ASN1_STRING_to_UTF8(
                            &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length > 0) {
            name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        }
        OPENSSL_free(utf8);
    }
    // For example, CN "Alice" and a digest whose hex begins 3FA91C0B give "Alice (3FA91C0B)":
    // eight hex characters, that is four bytes of the SHA-256.
    return (name.empty() ? std::string("velkapc") : name) + " (" +
           HexUpper(Sha256(der)).substr(0, 8) + ")";
}

// WipeOnExit is bound to the plaintext PKCS#8 buffer before any return path.
bool ImportKey(PK11SlotInfo* slot, EVP_PKEY* key) {
    std::vector<unsigned char> pkcs8 = Pkcs8Der(key);
    const WipeOnExit wipe(pkcs8);
    std::vector<unsigned char> publicValue = PublicValue(key);
    if (pkcs8.empty() || publicValue.empty()) {
        return false;
    }
    SECItem pkcs8Item = Item(pkcs8);
    SECItem publicItem = Item(publicValue);
    SECKEYPrivateKey* imported = nullptr;
    // The two PR_TRUE arguments make the key permanent in the token and private, and KU_ALL allows
    // every usage. The returned key handle is only owned and released; the key itself stays in the
    // database.
    const SECStatus status = PK11_ImportDERPrivateKeyInfoAndReturnKey(
        slot, &pkcs8Item, nullptr, &publicItem, PR_TRUE, PR_TRUE, KU_ALL, &imported, nullptr);
    const NssPrivateKeyPtr owner(imported);
    return status == SECSuccess;
}

// Only a user's own certificate goes there with its key; CA and root certificates go as bare
// certificates, trusted for nothing.
void PublishOne(PK11SlotInfo* slot, const CertificatePublisher::Publication& publication) {
    // publishedKey stays null for every store except My, so only My certificates carry keys. A My
    // publication whose key is null is handled as a bare certificate.
    const std::span<const unsigned char> certificateDer = publication.certificateDer;
    EVP_PKEY* publishedKey = publication.store == SystemStore::My ? publication.key : nullptr;
    SECItem der = Item(certificateDer);
    // The lookup is by DER bytes, never by nickname. The temporary in keyHeld frees the found key
    // at once, because only its presence matters.
    NssCertPtr held(PK11_FindCertFromDERCertItem(slot, &der, nullptr));
    const bool keyHeld =
        held && NssPrivateKeyPtr(PK11_FindPrivateKeyFromCert(slot, held.get(), nullptr));
    if (held && (publishedKey == nullptr || keyHeld)) {
        return;
    }
    // The key goes in before the certificate. A failed key import returns before the certificate
    // is written. Example: a held certificate without its key only gets the key added here.
    if (publishedKey != nullptr && !keyHeld && !ImportKey(slot, publishedKey)) {
        Log(L"無法寫入私鑰 " + Fingerprint(certificateDer) + L" (" + NssError() + L")", L"ERROR");
        return;
    }
    // A certificate already held is not imported again, even when its key was just added above.
    if (!held) {
        std::string nickname = Nickname(certificateDer);
        // No key handle is passed; PR_FALSE is includeTrust, so no trust record is written for any
        // certificate.
        if (PK11_ImportDERCert(slot, &der, CK_INVALID_HANDLE, nickname.data(), PR_FALSE) !=
            SECSuccess) {
            Log(L"無法寫入憑證 " + Fingerprint(certificateDer) + L" (" + NssError() + L")",
                L"ERROR");
            return;
        }
    }
    Log(L"已發布 " + WideForMessage(std::string(SystemStoreName(publication.store))) + L" 憑證 " +
            Fingerprint(certificateDer),
        L"INFO");
}

}  // namespace

SharedNssDatabase::SharedNssDatabase(std::string folder) : folder_(std::move(folder)) {}

// An empty home folder gives an empty path, which makes Publish and Unpublish return at once.
std::string SharedNssDatabase::DefaultFolder() {
    const std::string home = UserProfileFolder();
    return home.empty() ? std::string() : home + "/.pki/nssdb";
}

// Returns null when publishing is off, so callers must handle having no publisher.
std::shared_ptr<CertificatePublisher> SharedNssPublisher(bool publishToSharedNssDb) {
    if (!publishToSharedNssDb) {
        return nullptr;
    }
    return std::make_shared<SharedNssDatabase>(SharedNssDatabase::DefaultFolder());
}

// One database opening serves every certificate of the call. An empty list returns before any
// folder or NSS work. A failed opening skips the whole list, logged only by OpenDatabase.
void SharedNssDatabase::Publish(std::span<const Publication> certificates) {
    if (folder_.empty() || certificates.empty()) {
        return;
    }
    const OpenDatabase database(folder_);
    if (!database.Ready()) {
        return;
    }
    for (const Publication& certificate : certificates) {
        PublishOne(database.Slot(), certificate);
    }
}

void SharedNssDatabase::Unpublish(std::span<const unsigned char> certificateDer) {
    if (folder_.empty()) {
        return;
    }
    const OpenDatabase database(folder_);
    if (!database.Ready()) {
        return;
    }
    // A certificate that is not in the database is not an error and logs nothing.
    SECItem der = Item(certificateDer);
    const NssCertPtr held(PK11_FindCertFromDERCertItem(database.Slot(), &der, nullptr));
    if (!held) {
        return;
    }
    // Deletes the certificate together with the private key NSS pairs with it.
    if (PK11_DeleteTokenCertAndKey(held.get(), nullptr) != SECSuccess) {
        Log(L"無法移除憑證 " + Fingerprint(certificateDer) + L" (" + NssError() + L")", L"ERROR");
        return;
    }
    Log(L"已移除憑證 " + Fingerprint(certificateDer), L"INFO");
}

}  // namespace velka
