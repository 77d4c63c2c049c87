#include "DemoCertificates.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace velka::demo {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("demo certificates: " + what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    if (value.empty()) {
        return;
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        Fail("bad extension " + value);
    }
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) {
        Fail("cannot add extension " + value);
    }
}

void SetSerial(X509* cert, const std::string& serialHex) {
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, serialHex.c_str()) == 0) {
        Fail("bad serial " + serialHex);
    }
    BignumPtr number(raw);
    if (BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) == nullptr) {
        Fail("cannot set serial");
    }
}

void SetSubject(X509* cert, const std::string& commonName, const std::string& email) {
    X509_NAME* name = X509_get_subject_name(cert);
    const auto add = [name](const char* field, const std::string& value) {
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) != 1) {
            Fail(std::string("cannot set ") + field);
        }
    };
    add("C", "TW");
    add("O", "Daskor Velka Demo");
    add("CN", commonName);
    if (!email.empty()) {
        add("emailAddress", email);
    }
}

}  // namespace

std::string RandomSerialHex() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        Fail("no random bytes");
    }
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x10);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

KeyAndCert IssueCertificate(const CertificateRequest& request, const KeyAndCert* issuer) {
    KeyAndCert made{EvpPkeyPtr(EVP_RSA_gen(2048)), X509Ptr(X509_new())};
    if (!made.key || !made.cert) {
        Fail("cannot create key or certificate");
    }
    X509* cert = made.cert.get();
    X509_set_version(cert, 2);
    SetSerial(cert, request.serialHex.empty() ? RandomSerialHex() : request.serialHex);
    SetSubject(cert, request.commonName, request.email);
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert), request.validDays, 0, nullptr) == nullptr ||
        X509_set_pubkey(cert, made.key.get()) != 1) {
        Fail("cannot fill certificate");
    }
    AddExtension(cert, issuerCert, NID_basic_constraints,
                 request.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert, issuerCert, NID_key_usage, request.keyUsage);
    AddExtension(cert, issuerCert, NID_ext_key_usage, request.extendedKeyUsage);
    AddExtension(cert, issuerCert, NID_subject_alt_name, request.subjectAltName);
    AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer) {
        AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(cert, signingKey, EVP_sha256()) == 0) {
        Fail("cannot sign certificate");
    }
    return made;
}

namespace {

template <typename Write>
std::string ToPem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        Fail("cannot write PEM");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

BioPtr ReadBio(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        Fail("cannot read PEM");
    }
    return bio;
}

}  // namespace

std::string CertificatePem(X509* cert) {
    return ToPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string PrivateKeyPem(EVP_PKEY* key) {
    return ToPem([key](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

X509Ptr CertificateFromPem(const std::string& pem) {
    X509Ptr cert(PEM_read_bio_X509(ReadBio(pem).get(), nullptr, nullptr, nullptr));
    if (!cert) {
        Fail("not a PEM certificate");
    }
    return cert;
}

EvpPkeyPtr PrivateKeyFromPem(const std::string& pem) {
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(ReadBio(pem).get(), nullptr, nullptr, nullptr));
    if (!key) {
        Fail("not a PEM private key");
    }
    return key;
}

std::string SerialHex(X509* cert) {
    BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    const OpenSslTextPtr hex(number ? BN_bn2hex(number.get()) : nullptr);
    if (hex == nullptr) {
        Fail("cannot read serial");
    }
    return std::string(hex.get());
}

std::string MakePfx(const KeyAndCert& user, const std::vector<X509*>& chain,
                    const std::string& password, const std::string& friendlyName) {
    X509StackPtr cas(sk_X509_new_null());
    for (X509* cert : chain) {
        if (!cas || X509_up_ref(cert) != 1) {
            Fail("cannot collect chain");
        }
        sk_X509_push(cas.get(), cert);
    }
    Pkcs12Ptr pfx(PKCS12_create(password.c_str(), friendlyName.c_str(), user.key.get(),
                                user.cert.get(), cas.get(), 0, 0, 0, 0, 0));
    if (!pfx) {
        Fail("cannot create PKCS#12");
    }
    unsigned char* der = nullptr;
    const int size = i2d_PKCS12(pfx.get(), &der);
    const OpenSslBytesPtr owner(der);
    if (size <= 0) {
        Fail("cannot encode PKCS#12");
    }
    return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(size));
}

}  // namespace velka::demo
