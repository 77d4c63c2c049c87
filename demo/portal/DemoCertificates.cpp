/*
 * Makes the demo portal's RSA keys and certificates, reads them back from PEM, and packs a user's
 * key and chain into PKCS#12, reporting every failure as a std::runtime_error. IssueCertificate
 * fills a new X509 in a fixed order: serial, subject, issuer name, validity, public key, then
 * extensions. It signs last, with the issuer's key or, when there is no issuer, with its own. The
 * building steps come from certmaker, so the tests and the portal encode certificates the same
 * way.
 */
#include "DemoCertificates.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "CertMaker.h"
#include "support/ByteText.h"
#include "x509/CertSerial.h"

namespace velka::demo {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("demo certificates: " + what);
}

void SetSubject(X509* cert, const std::string& commonName, const std::string& email) {
    X509_NAME* name = X509_get_subject_name(cert);
    certmaker::AddNameEntry(name, "C", "TW");
    certmaker::AddNameEntry(name, "O", "Daskor Velka Demo");
    certmaker::AddNameEntry(name, "CN", commonName);
    if (!email.empty()) {
        certmaker::AddNameEntry(name, "emailAddress", email);
    }
}

}  // namespace

std::string RandomSerialHex() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        Fail("no random bytes");
    }
    // Clearing the top bit keeps the DER integer positive, and setting 0x10 keeps the first byte
    // at 0x10 or above, so the leading hex digit is never zero; e.g. 0x05 becomes 0x15 and 0xF3
    // becomes 0x73.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x10);
    return HexUpper(bytes);
}

KeyAndCert IssueCertificate(const CertificateRequest& request, const KeyAndCert* issuer) {
    KeyAndCert made{EvpPkeyPtr(EVP_RSA_gen(2048)), X509Ptr(X509_new())};
    if (!made.key || !made.cert) {
        Fail("cannot create key or certificate");
    }
    X509* cert = made.cert.get();
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert, 2);
    const Asn1IntegerPtr serial =
        certmaker::SerialFromHex(request.serialHex.empty() ? RandomSerialHex() : request.serialHex);
    if (X509_set_serialNumber(cert, serial.get()) != 1) {
        Fail("cannot set serial");
    }
    SetSubject(cert, request.commonName, request.email);
    // With no issuer the certificate is self-signed. Its issuer name copies the subject just set,
    // which is why SetSubject runs first, and it is signed with its own key.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
    // notBefore is set an hour back, so a client whose clock lags a little already accepts the
    // certificate; notAfter is validDays from now.
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert), request.validDays, 0, nullptr) == nullptr ||
        X509_set_pubkey(cert, made.key.get()) != 1) {
        Fail("cannot fill certificate");
    }
    using certmaker::AddConfExtension;
    AddConfExtension(cert, issuerCert, NID_basic_constraints,
                     request.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddConfExtension(cert, issuerCert, NID_key_usage, request.keyUsage);
    AddConfExtension(cert, issuerCert, NID_ext_key_usage, request.extendedKeyUsage);
    AddConfExtension(cert, issuerCert, NID_subject_alt_name, request.subjectAltName);
    // The key identifier hash is taken from the public key, so X509_set_pubkey has to run before
    // this.
    AddConfExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer) {
        AddConfExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last, so every field and extension set above is covered by the signature.
    certmaker::SignCertificate(cert, signingKey);
    return made;
}

namespace {

BioPtr ReadBio(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        Fail("cannot read PEM");
    }
    return bio;
}

}  // namespace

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
    std::string hex = SerialHexText(cert);
    if (hex.empty()) {
        Fail("cannot read serial");
    }
    return hex;
}

std::string MakePfx(const KeyAndCert& user, const std::vector<X509*>& chain,
                    const std::string& password, const std::string& friendlyName) {
    X509StackPtr cas(sk_X509_new_null());
    for (X509* cert : chain) {
        // Each certificate gets its own reference before it enters the stack, so the caller's X509
        // pointers keep theirs.
        if (!cas || X509_up_ref(cert) != 1) {
            Fail("cannot collect chain");
        }
        sk_X509_push(cas.get(), cert);
    }
    // The zeros select OpenSSL's default encryption algorithms, iteration count and MAC iteration
    // count.
    Pkcs12Ptr pfx(PKCS12_create(password.c_str(), friendlyName.c_str(), user.key.get(),
                                user.cert.get(), cas.get(), 0, 0, 0, 0, 0));
    if (!pfx) {
        Fail("cannot create PKCS#12");
    }
    return certmaker::Pkcs12DerText(pfx.get());
}

}  // namespace velka::demo
