/*
 * Builds the test certificates, keys and PKCS #12 files, and reads back how a PKCS #12 file is
 * protected. RSA keys come from a shared, lazily filled cache by index, so certificates made with
 * the same index share one key, while each EC certificate gets a fresh key. MakeCertificate fills
 * in every field, adds the extensions and signs last with the issuer's key, or its own key when no
 * issuer is given. MakeChain links a self-signed root, an intermediate and a user certificate this
 * way. Every failing OpenSSL step throws through Check instead of returning an error.
 */
#include "CertFactory.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <mutex>
#include <stdexcept>

#include "CertMaker.h"
#include "support/Digest.h"

namespace velka::test {

namespace {

// Any false condition becomes a std::runtime_error whose text starts with the factory's prefix, so
// one failed step stops the whole build.
void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate factory: ") + what);
    }
}

EvpPkeyPtr GenerateRsaKey() {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    Check(key != nullptr, "RSA key generation");
    return key;
}

// With no string type, each entry is left to certmaker. With one, every entry is stored with
// exactly that ASN.1 type. For example, BMPString and "AB" give the four bytes 00 41 00 42.
X509NamePtr MakeName(const NameEntries& entries, std::optional<int> stringType) {
    X509NamePtr name(X509_NAME_new());
    Check(name != nullptr, "name");
    for (const auto& [field, value] : entries) {
        if (!stringType) {
            certmaker::AddNameEntry(name.get(), field, value);
            continue;
        }
        const auto* utf8 = reinterpret_cast<const unsigned char*>(value.data());
        const int length = static_cast<int>(value.size());
        // The text converted to that string type's encoding, stored with exactly that type.
        ASN1_STRING* converted = nullptr;
        // ASN1_mbstring_copy returns the type it chose from the mask, or -1. Comparing it with
        // stringType rejects text that the requested type cannot hold.
        Check(ASN1_mbstring_copy(&converted, utf8, length, MBSTRING_UTF8,
                                 ASN1_tag2bit(*stringType)) == *stringType,
              "name entry conversion");
        // The converted string is freed when this scope ends; adding the entry copies its bytes
        // first.
        const Asn1StringPtr held(converted);
        // Location -1 appends the entry, and set 0 puts it in a new RDN of its own, so entries
        // keep the order of the list.
        Check(X509_NAME_add_entry_by_txt(name.get(), field.c_str(), *stringType,
                                         ASN1_STRING_get0_data(converted),
                                         ASN1_STRING_length(converted), -1, 0) == 1,
              "name entry");
    }
    return name;
}

void SetTime(X509* cert, const std::optional<RawTime>& raw, std::time_t fallback, bool before) {
    // Without raw text, ASN1_TIME_set encodes the fallback time and picks the string form from the
    // year itself.
    if (!raw) {
        ASN1_TIME* target = before ? X509_getm_notBefore(cert) : X509_getm_notAfter(cert);
        Check(ASN1_TIME_set(target, fallback) != nullptr, "validity");
        return;
    }
    // Written as given, so that forms ASN1_TIME_set would never produce can be tested.
    Asn1TimePtr time(ASN1_STRING_type_new(raw->type));
    Check(time && ASN1_STRING_set(time.get(), raw->text.data(),
                                  static_cast<int>(raw->text.size())) == 1,
          "raw validity");
    Check((before ? X509_set1_notBefore(cert, time.get()) : X509_set1_notAfter(cert, time.get())) ==
              1,
          "raw validity");
}

// Builds the extension by hand from the fixed DER below. The OID is looked up numerically (no_name
// = 1), and the extension is always marked critical.
void AddLegacyBasicConstraints(X509* cert, bool isCa) {
    // SEQUENCE { subjectType BIT STRING { cA(0), endEntity(1) } }
    const unsigned char ca[] = {0x30, 0x04, 0x03, 0x02, 0x07, 0x80};
    const unsigned char endEntity[] = {0x30, 0x04, 0x03, 0x02, 0x06, 0x40};
    Asn1ObjectPtr oid(OBJ_txt2obj("2.5.29.10", 1));
    Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    Check(oid && value && ASN1_OCTET_STRING_set(value.get(), isCa ? ca : endEntity, 6) == 1,
          "legacy basic constraints");
    const X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
    Check(ext != nullptr, "legacy basic constraints");
    X509_add_ext(cert, ext.get(), -1);
}

}  // namespace

// A key at a given index is generated once per process and then reused. A request for index 3 on
// an empty cache first generates keys 0 through 3. The mutex keeps concurrent callers from filling
// the vector twice.
EvpPkeyPtr TestKey(int index) {
    static std::mutex lock;
    static std::vector<EvpPkeyPtr> keys;
    std::lock_guard<std::mutex> guard(lock);
    while (static_cast<int>(keys.size()) <= index) {
        keys.push_back(GenerateRsaKey());
    }
    EVP_PKEY* key = keys[static_cast<size_t>(index)].get();
    // The cache keeps its own reference, and the caller's pointer gets a new one, so releasing the
    // returned key leaves the cached key alive.
    EVP_PKEY_up_ref(key);
    return EvpPkeyPtr(key);
}

IssuedCert MakeCertificate(const CertSpec& params, const IssuedCert* issuer) {
    // An empty curve name selects a cached RSA key by keyIndex. Any other name generates a new EC
    // key on every call, so two EC certificates never share a key.
    IssuedCert out{X509Ptr(X509_new()), params.ecCurve.empty()
                                            ? TestKey(params.keyIndex)
                                            : EvpPkeyPtr(EVP_EC_gen(params.ecCurve.c_str()))};
    Check(out.key != nullptr, "key");
    X509* cert = out.cert.get();
    // Version value 2 is the encoding of an X.509 v3 certificate, which the extensions below need.
    Check(X509_set_version(cert, 2) == 1, "version");
    Asn1IntegerPtr serial = certmaker::SerialFromHex(params.serialHex, params.negativeSerial);
    Check(X509_set_serialNumber(cert, serial.get()) == 1, "serial");
    X509NamePtr subject = MakeName(params.subject, params.subjectStringType);
    Check(X509_set_subject_name(cert, subject.get()) == 1, "subject");
    // With no issuer, the certificate names itself as issuer and signs with its own key below,
    // making it self-signed.
    X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
    Check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer");
    SetTime(cert, params.notBeforeRaw, params.notBefore, true);
    SetTime(cert, params.notAfterRaw, params.notAfter, false);
    Check(X509_set_pubkey(cert, out.key.get()) == 1, "public key");
    // Basic constraints are written only when isCa is set, so leaving it unset gives a certificate
    // without that extension.
    if (params.isCa.has_value()) {
        certmaker::AddConfExtension(cert, issuerCert, NID_basic_constraints,
                                    *params.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    }
    if (params.legacyIsCa.has_value()) {
        AddLegacyBasicConstraints(cert, *params.legacyIsCa);
    }
    certmaker::AddConfExtension(cert, issuerCert, NID_subject_alt_name, params.subjectAltName);
    certmaker::AddConfExtension(cert, issuerCert, NID_ext_key_usage, params.extendedKeyUsage);
    certmaker::AddConfExtension(cert, issuerCert, NID_key_usage, params.keyUsage);
    // Signing must come after every field and extension, because the signature covers all of them.
    certmaker::SignCertificate(cert, issuer != nullptr ? issuer->key.get() : out.key.get());
    return out;
}

// Each certificate gets CN prefix+i and serial prefix+(1000+i), read as hex. Prefix "AB" and i = 2
// give CN "<cnPrefix>2" and serial "AB1002". All of them share the default key index and the given
// issuer.
std::vector<IssuedCert> MakeCertificates(const IssuedCert& issuer, int count,
                                         const std::string& cnPrefix,
                                         const std::string& serialPrefix) {
    std::vector<IssuedCert> made;
    for (int i = 0; i < count; ++i) {
        CertSpec params;
        params.subject = {{"CN", cnPrefix + std::to_string(i)}};
        params.serialHex = serialPrefix + std::to_string(1000 + i);
        made.push_back(MakeCertificate(params, &issuer));
    }
    return made;
}

// Fixed cache indexes keep the three certificates on three different RSA keys: user 0, root 1 and
// intermediate 2. Calling it again reuses the same keys with new certificates.
TestChain MakeChain(const std::string& userCn, const std::string& userSerialHex) {
    CertSpec rootSpec;
    rootSpec.subject = {{"C", "TW"}, {"O", "Velka Test"}, {"CN", "Velka Test Root"}};
    rootSpec.serialHex = "0100";
    rootSpec.isCa = true;
    rootSpec.keyIndex = 1;
    TestChain chain{MakeCertificate(rootSpec), {}, {}};

    CertSpec midSpec;
    midSpec.subject = {{"C", "TW"}, {"O", "Velka Test"}, {"CN", "Velka Test Intermediate"}};
    midSpec.serialHex = "0200";
    midSpec.isCa = true;
    midSpec.keyIndex = 2;
    chain.intermediate = MakeCertificate(midSpec, &chain.root);

    CertSpec userSpec;
    userSpec.subject = {{"C", "TW"}, {"CN", userCn}};
    userSpec.serialHex = userSerialHex;
    userSpec.isCa = false;
    userSpec.keyIndex = 0;
    chain.user = MakeCertificate(userSpec, &chain.intermediate);
    return chain;
}

namespace {

void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
void FreeSafes(STACK_OF(PKCS7) * safes) {
    sk_PKCS7_pop_free(safes, PKCS7_free);
}

// PKCS12_create takes one key only: several keys are put together bag by bag.
Pkcs12Ptr MakeMultiKeyPkcs12(const Pkcs12Spec& params) {
    // Certificate bags and key bags collect in separate stacks, because each stack becomes its own
    // safe with its own protection.
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), OpenSslDeleter<STACK_OF(PKCS12_SAFEBAG), FreeBags>>
        certBags(sk_PKCS12_SAFEBAG_new_null()), keyBags(sk_PKCS12_SAFEBAG_new_null());
    std::unique_ptr<STACK_OF(PKCS7), OpenSslDeleter<STACK_OF(PKCS7), FreeSafes>> safes(
        sk_PKCS7_new_null());
    STACK_OF(PKCS12_SAFEBAG)* certList = certBags.get();
    STACK_OF(PKCS12_SAFEBAG)* keyList = keyBags.get();
    STACK_OF(PKCS7)* safeList = safes.get();
    std::vector<const IssuedCert*> entities{params.entity};
    entities.insert(entities.end(), params.moreEntities.begin(), params.moreEntities.end());
    // Each entity's certificate bag and key bag get the same one-byte local key ID, 1, 2, and so
    // on, which is how a reader pairs a key with its certificate.
    unsigned char id = 1;
    for (const IssuedCert* entity : entities) {
        PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&certList, entity->cert.get());
        PKCS12_SAFEBAG* keyBag =
            PKCS12_add_key_ex(&keyList, entity->key.get(), 0, params.iterations, params.keyPbe,
                              params.password.c_str(), nullptr, nullptr);
        Check(certBag != nullptr && keyBag != nullptr &&
                  PKCS12_add_localkeyid(certBag, &id, 1) == 1 &&
                  PKCS12_add_localkeyid(keyBag, &id, 1) == 1,
              "PKCS#12 bags");
        ++id;
    }
    // Chain certificates go in the certificate safe without a local key ID, so no key is matched
    // to them.
    for (const IssuedCert* extra : params.chain) {
        Check(PKCS12_add_cert(&certList, extra->cert.get()) != nullptr, "PKCS#12 chain bag");
    }
    // The certificate safe is encrypted with certPbe. The key safe is plain data (nid -1), since
    // each key bag was already shrouded with keyPbe. The certificate safe comes first.
    Check(PKCS12_add_safe_ex(&safeList, certList, params.certPbe, params.iterations,
                             params.password.c_str(), nullptr, nullptr) == 1 &&
              PKCS12_add_safe_ex(&safeList, keyList, -1, 0, nullptr, nullptr, nullptr) == 1,
          "PKCS#12 safes");
    return Pkcs12Ptr(PKCS12_add_safes_ex(safeList, 0, nullptr, nullptr));
}

}  // namespace

// A single entity goes through PKCS12_create_ex; one or more extra entities take the bag-by-bag
// path, which always gets a MAC.
std::string MakePkcs12(const Pkcs12Spec& params) {
    Check(params.entity != nullptr, "PKCS#12 needs an entity certificate");
    if (!params.moreEntities.empty()) {
        Pkcs12Ptr p12 = MakeMultiKeyPkcs12(params);
        Check(p12 != nullptr, "PKCS#12 with several keys");
        // An unknown digest name gives a null digest and throws rather than producing a file
        // without a MAC.
        const EVP_MD* md = EVP_get_digestbyname(params.macDigest.c_str());
        Check(md != nullptr && PKCS12_set_mac(p12.get(), params.password.c_str(), -1, nullptr, 0,
                                              params.iterations, md) == 1,
              "PKCS#12 MAC");
        unsigned char* der = nullptr;
        const int len = i2d_PKCS12(p12.get(), &der);
        Check(len > 0, "PKCS#12 encoding");
        std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        return bytes;
    }
    // Each chain certificate gets an extra reference before going on the stack, so the stack holds
    // its own references apart from those in params.chain.
    X509StackPtr ca(sk_X509_new_null());
    for (const IssuedCert* extra : params.chain) {
        X509_up_ref(extra->cert.get());
        sk_X509_push(ca.get(), extra->cert.get());
    }
    Pkcs12Ptr p12(
        PKCS12_create_ex(params.password.c_str(),
                         params.friendlyName.empty() ? nullptr : params.friendlyName.c_str(),
                         params.entity->key.get(), params.entity->cert.get(), ca.get(),
                         params.keyPbe, params.certPbe, params.iterations,
                         params.withMac ? params.iterations : -1, 0, nullptr, nullptr));
    Check(p12 != nullptr, "PKCS12_create");
    if (params.withMac) {
        const EVP_MD* md = EVP_get_digestbyname(params.macDigest.c_str());
        Check(md != nullptr, "MAC digest");
        // The MAC is set again so that it uses macDigest rather than the default digest of
        // PKCS12_create_ex.
        Check(PKCS12_set_mac(p12.get(), params.password.c_str(), -1, nullptr, 0, params.iterations,
                             md) == 1,
              "PKCS#12 MAC");
    }
    return certmaker::Pkcs12DerText(p12.get());
}

std::string CertToDer(X509* cert) {
    const std::vector<unsigned char> der = CertDer(cert);
    return std::string(der.begin(), der.end());
}

std::string CertToPem(X509* cert) {
    return certmaker::CertificatePem(cert);
}

std::string KeyToPem(EVP_PKEY* key) {
    return certmaker::PrivateKeyPem(key);
}

namespace {

std::string ObjectName(const ASN1_OBJECT* obj) {
    return OBJ_nid2sn(OBJ_obj2nid(obj));
}

// A PBES1 algorithm shows as its short name and iteration count. PBES2 also shows the cipher and
// the PRF, for example "PBES2 AES-256-CBC prf=hmacWithSHA256 iter=2048".
std::string AlgorithmText(const X509_ALGOR* alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    if (OBJ_obj2nid(obj) != NID_pbes2) {
        PbeParamPtr pbe(static_cast<PBEPARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
        Check(pbe != nullptr, "PBE parameters");
        return ObjectName(obj) + " iter=" + std::to_string(ASN1_INTEGER_get(pbe->iter));
    }
    Pbe2ParamPtr pbe2(static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
    Check(pbe2 != nullptr, "PBES2 parameters");
    Pbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    Check(kdf != nullptr, "PBKDF2 parameters");
    const std::string prf =
        kdf->prf != nullptr ? ObjectName(kdf->prf->algorithm) : std::string("hmacWithSHA1");
    return "PBES2 " + ObjectName(pbe2->encryption->algorithm) + " prf=" + prf +
           " iter=" + std::to_string(ASN1_INTEGER_get(kdf->iter));
}

// " attrs=" and each bag attribute as its short name and DER value in hex.
std::string AttributesText(const PKCS12_SAFEBAG* bag) {
    // A key bag whose local key ID is the single byte 01 gives " attrs=localKeyID:040101;": the
    // DER of that OCTET STRING written as lowercase hex, two digits per byte.
    std::string text = " attrs=";
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        text += ObjectName(X509_ATTRIBUTE_get0_object(attribute));
        for (int j = 0; j < X509_ATTRIBUTE_count(attribute); ++j) {
            unsigned char* der = nullptr;
            const int length = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(attribute, j), &der);
            const OpenSslBytesPtr owner(der);
            Check(length > 0, "attribute value");
            static constexpr char kDigits[] = "0123456789abcdef";
            text += ":";
            for (int k = 0; k < length; ++k) {
                text += kDigits[der[k] >> 4];
                text += kDigits[der[k] & 0x0f];
            }
        }
        text += ";";
    }
    return text;
}

Pkcs12Ptr DecodeTestPkcs12(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    Check(p12 != nullptr, "PKCS#12 decoding");
    return p12;
}

}  // namespace

// Returns one line for each encrypted safe ("certs ..."), each shrouded key bag ("key ...") and
// the MAC ("mac ..."), in file order. Plain safes and certificate bags add no line of their own.
// The password is needed to open encrypted safes, and a wrong one throws.
std::vector<std::string> Pkcs12Protection(const std::string& der, const std::string& password) {
    Pkcs12Ptr p12 = DecodeTestPkcs12(der);
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    Check(safes != nullptr, "PKCS#12 contents");
    std::vector<std::string> lines;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        SafeBagStackPtr bags;
        if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
            lines.push_back("certs " + AlgorithmText(p7->d.encrypted->enc_data->algorithm));
            // Only the encrypted safe's algorithm is listed; its bags still have to be decrypted
            // to find any shrouded keys inside.
            bags.reset(PKCS12_unpack_p7encdata(p7, password.c_str(), -1));
        } else {
            bags.reset(PKCS12_unpack_p7data(p7));
        }
        Check(bags != nullptr, "PKCS#12 bags");
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                const X509_ALGOR* alg = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                lines.push_back("key " + AlgorithmText(alg) + AttributesText(bag));
            }
        }
    }
    if (PKCS12_mac_present(p12.get()) == 1) {
        const X509_ALGOR* macAlg = nullptr;
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, &macAlg, nullptr, &iterations, p12.get());
        const ASN1_OBJECT* obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, macAlg);
        lines.push_back("mac " + ObjectName(obj) + " iter=" +
                        std::to_string(iterations != nullptr ? ASN1_INTEGER_get(iterations) : 1));
    }
    return lines;
}

std::pair<std::string, std::string> Pkcs12KeyAndCertPem(const std::string& der,
                                                        const std::string& password) {
    Pkcs12Ptr p12 = DecodeTestPkcs12(der);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // PKCS12_parse gives the key and its matching certificate; the null CA argument leaves any
    // chain certificates unread. Missing either one throws.
    Check(PKCS12_parse(p12.get(), password.c_str(), &key, &cert, nullptr) == 1 && key && cert,
          "PKCS#12 parsing");
    // The two owners free the parsed key and certificate after they are written out as PEM,
    // including when conversion throws.
    EvpPkeyPtr keyOwner(key);
    X509Ptr certOwner(cert);
    return {KeyToPem(key), CertToPem(cert)};
}

}  // namespace velka::test
