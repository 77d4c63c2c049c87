#include "CertFactory.h"

#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <mutex>
#include <stdexcept>

namespace velka::test {

namespace {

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

X509NamePtr MakeName(const NameEntries& entries) {
    X509NamePtr name(X509_NAME_new());
    for (const auto& [field, value] : entries) {
        Check(X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0) == 1,
              "name entry");
    }
    return name;
}

Asn1IntegerPtr MakeSerial(const std::string& hex, bool negative) {
    BIGNUM* raw = nullptr;
    Check(BN_hex2bn(&raw, hex.empty() ? "0" : hex.c_str()) != 0, "serial hex");
    BignumPtr bn(raw);
    BN_set_negative(bn.get(), negative ? 1 : 0);
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    Check(serial != nullptr, "serial");
    return serial;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

void EnsureLegacyProvider() {
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
    });
}

EvpPkeyPtr TestKey(int index) {
    static std::mutex lock;
    static std::vector<EvpPkeyPtr> keys;
    std::lock_guard<std::mutex> guard(lock);
    while (static_cast<int>(keys.size()) <= index) {
        keys.push_back(GenerateRsaKey());
    }
    EVP_PKEY* key = keys[static_cast<size_t>(index)].get();
    EVP_PKEY_up_ref(key);
    return EvpPkeyPtr(key);
}

IssuedCert MakeCertificate(const CertSpec& spec, const IssuedCert* issuer) {
    IssuedCert out{X509Ptr(X509_new()), TestKey(spec.keyIndex)};
    X509* cert = out.cert.get();
    Check(X509_set_version(cert, 2) == 1, "version");
    Asn1IntegerPtr serial = MakeSerial(spec.serialHex, spec.negativeSerial);
    Check(X509_set_serialNumber(cert, serial.get()) == 1, "serial");
    X509NamePtr subject = MakeName(spec.subject);
    Check(X509_set_subject_name(cert, subject.get()) == 1, "subject");
    X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
    Check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer");
    Check(ASN1_TIME_set(X509_getm_notBefore(cert), spec.notBefore) != nullptr, "notBefore");
    Check(ASN1_TIME_set(X509_getm_notAfter(cert), spec.notAfter) != nullptr, "notAfter");
    Check(X509_set_pubkey(cert, out.key.get()) == 1, "public key");
    if (spec.isCa.has_value()) {
        AddExtension(cert, issuerCert, NID_basic_constraints,
                     *spec.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    }
    if (!spec.subjectAltName.empty()) {
        AddExtension(cert, issuerCert, NID_subject_alt_name, spec.subjectAltName.c_str());
    }
    if (!spec.extendedKeyUsage.empty()) {
        AddExtension(cert, issuerCert, NID_ext_key_usage, spec.extendedKeyUsage.c_str());
    }
    EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : out.key.get();
    Check(X509_sign(cert, signer, EVP_sha256()) > 0, "signature");
    return out;
}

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

std::string MakePkcs12(const Pkcs12Spec& spec) {
    EnsureLegacyProvider();
    Check(spec.entity != nullptr, "PKCS#12 needs an entity certificate");
    X509StackPtr ca(sk_X509_new_null());
    for (const IssuedCert* extra : spec.chain) {
        X509_up_ref(extra->cert.get());
        sk_X509_push(ca.get(), extra->cert.get());
    }
    Pkcs12Ptr p12(PKCS12_create_ex(
        spec.password.c_str(), spec.friendlyName.empty() ? nullptr : spec.friendlyName.c_str(),
        spec.entity->key.get(), spec.entity->cert.get(), ca.get(), spec.keyPbe, spec.certPbe,
        spec.iterations, spec.withMac ? spec.iterations : -1, 0, nullptr, nullptr));
    Check(p12 != nullptr, "PKCS12_create");
    if (spec.withMac) {
        Check(PKCS12_set_mac(p12.get(), spec.password.c_str(), -1, nullptr, 0, spec.iterations,
                             EVP_sha256()) == 1,
              "PKCS#12 MAC");
    }
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12.get(), &der);
    Check(len > 0, "PKCS#12 encoding");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return bytes;
}

std::string CertToDer(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    Check(len > 0, "certificate encoding");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return bytes;
}

namespace {
template <typename Write>
std::string ToPem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    Check(write(bio.get()) == 1, "PEM encoding");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}
}  // namespace

std::string CertToPem(X509* cert) {
    return ToPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string KeyToPem(EVP_PKEY* key) {
    return ToPem([key](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

}  // namespace velka::test
