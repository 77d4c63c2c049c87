/*
 * Wraps the OpenSSL steps that build, sign and encode certificates, turning each refusal into a
 * std::runtime_error whose text names the step. Name entries, serials and extensions go into an
 * X509 the caller owns, which SignCertificate signs last. PEM text passes through a memory BIO in
 * ToPem, and PKCS#12 DER goes through the client's own SerializePkcs12. Nothing is kept between
 * calls.
 */
#include "CertMaker.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "pkcs12/Pkcs12File.h"

namespace velka::certmaker {

namespace {

void Check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("certificate maker: " + what);
    }
}

template <typename Write>
std::string ToPem(Write write) {
    // write must return 1, as the PEM_write_bio functions do on success; the BIO's memory is
    // copied into the string before BioPtr frees the BIO.
    BioPtr bio(BIO_new(BIO_s_mem()));
    Check(bio && write(bio.get()) == 1, "PEM encoding");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

void AddNameEntry(X509_NAME* name, const std::string& field, const std::string& value) {
    Check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "name entry " + field);
}

Asn1IntegerPtr SerialFromHex(const std::string& hex, bool negative) {
    BIGNUM* raw = nullptr;
    // BN_hex2bn returns 0 when it reads no hex digit, so an empty text is passed as "0" to give
    // serial zero; e.g. "1F" with negative set gives -31.
    Check(BN_hex2bn(&raw, hex.empty() ? "0" : hex.c_str()) != 0, "serial " + hex);
    const BignumPtr number(raw);
    BN_set_negative(number.get(), negative ? 1 : 0);
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    Check(serial != nullptr, "serial " + hex);
    return serial;
}

void AddConfExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    if (value.empty()) {
        return;
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Putting the issuer and subject certificates in the context lets values such as
    // "keyid:always" and "hash" read their keys.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    const X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    Check(extension != nullptr, "extension " + value);
    Check(X509_add_ext(cert, extension.get(), -1) == 1, "extension " + value);
}

void SignCertificate(X509* cert, EVP_PKEY* key) {
    Check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");
}

std::string CertificatePem(X509* cert) {
    return ToPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string PrivateKeyPem(EVP_PKEY* key) {
    return ToPem([key](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string Pkcs12DerText(PKCS12* pkcs12) {
    const Pkcs12Der der = SerializePkcs12(pkcs12);
    Check(der.code == StatusCode::Success, "PKCS#12 encoding");
    return std::string(der.bytes.begin(), der.bytes.end());
}

}  // namespace velka::certmaker
