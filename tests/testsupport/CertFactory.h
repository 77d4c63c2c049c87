#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/OpenSslPtr.h"

namespace velka::test {

// Builds keys, certificates and PKCS#12 files with OpenSSL at test time. The older PKCS#12
// ciphers need the providers that the test main loads.

// RSA-2048 keys, generated once per test run and shared (generation is slow). index picks one of
// a few distinct keys. The caller gets its own reference.
EvpPkeyPtr TestKey(int index = 0);

using NameEntries = std::vector<std::pair<std::string, std::string>>;  // {"CN", "王小明"}, ...

struct RawTime {
    int type = V_ASN1_GENERALIZEDTIME;
    std::string text;
};

struct CertSpec {
    NameEntries subject{{"CN", "Test User"}};
    // The ASN.1 string type of every subject entry (V_ASN1_BMPSTRING, V_ASN1_T61STRING, ...),
    // converted from the UTF-8 given; nullopt lets OpenSSL choose as usual.
    std::optional<int> subjectStringType;
    // Serial as its big-endian content bytes in hex ("008A01", "0A1B", "00" for zero).
    std::string serialHex = "01";
    bool negativeSerial = false;
    std::time_t notBefore = std::time(nullptr) - 24 * 3600;
    std::time_t notAfter = std::time(nullptr) + 365 * 24 * 3600;
    // Basic constraints: nullopt leaves the extension out.
    std::optional<bool> isCa;
    // subjectAltName in OpenSSL's configuration form, e.g. "IP:127.0.0.1,DNS:localhost".
    std::string subjectAltName;
    // extendedKeyUsage in OpenSSL's configuration form, e.g. "codeSigning"; empty leaves it out.
    std::string extendedKeyUsage;
    // keyUsage in OpenSSL's configuration form, e.g. "digitalSignature"; empty leaves it out.
    std::string keyUsage;
    int keyIndex = 0;
    // A fresh EC key on this curve ("P-256", "P-384") instead of an RSA test key; empty for RSA.
    std::string ecCurve;
    // Validity written exactly as given, bypassing the checks of ASN1_TIME_set: a kind
    // (V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME) and its text, e.g. "20250101000000.123Z" or
    // "491231120000+0800". Replaces notBefore / notAfter when set.
    std::optional<RawTime> notBeforeRaw;
    std::optional<RawTime> notAfterRaw;
    // The older basic-constraints extension (OID 2.5.29.10) with its subject type cA or
    // endEntity; nullopt leaves it out.
    std::optional<bool> legacyIsCa;
};

struct IssuedCert {
    X509Ptr cert;
    EvpPkeyPtr key;
};

// A certificate for params; self-signed unless an issuer (certificate and key) is given.
IssuedCert MakeCertificate(const CertSpec& params, const IssuedCert* issuer = nullptr);

// count certificates issued by issuer, all with the same key: subject CN <cnPrefix><i>, serial
// <serialPrefix><1000 + i> (hexadecimal digits).
std::vector<IssuedCert> MakeCertificates(const IssuedCert& issuer, int count,
                                         const std::string& cnPrefix,
                                         const std::string& serialPrefix);

// A root CA, an intermediate CA and an end-entity certificate issued by them.
struct TestChain {
    IssuedCert root;
    IssuedCert intermediate;
    IssuedCert user;
};
TestChain MakeChain(const std::string& userCn = "Test User",
                    const std::string& userSerialHex = "1001");

struct Pkcs12Spec {
    std::string password = "Pa55word";
    const IssuedCert* entity = nullptr;    // certificate and key
    std::vector<const IssuedCert*> chain;  // extra certificates (CA chain)
    // Further certificates with their keys (a signing and an encryption certificate, say), each
    // key tied to its certificate by a local key identifier; written after the entity.
    std::vector<const IssuedCert*> moreEntities;
    int keyPbe = NID_aes_256_cbc;   // NID for the key bag (PBES2 when a cipher)
    int certPbe = NID_aes_256_cbc;  // NID for the certificate bag
    int iterations = 2048;
    bool withMac = true;
    std::string macDigest = "SHA256";  // OpenSSL digest name; a Windows export uses "SHA1"
    std::string friendlyName;
};

// How a PKCS#12 file is protected, one line per encrypted part in file order, e.g.
// "certs pbeWithSHA1And40BitRC2-CBC iter=2048", "key PBES2 aes-256-cbc prf=hmacWithSHA256
// iter=2048 attrs=friendlyName:1e...;localKeyID:04...;", then "mac sha1 iter=2048". Throws when the
// file cannot be read with the password.
std::vector<std::string> Pkcs12Protection(const std::string& der, const std::string& password);

// The key and certificate that the password opens, as PEM texts (for comparing contents).
std::pair<std::string, std::string> Pkcs12KeyAndCertPem(const std::string& der,
                                                        const std::string& password);

// DER bytes of a PKCS#12 file.
std::string MakePkcs12(const Pkcs12Spec& params);

std::string CertToDer(X509* cert);
std::string CertToPem(X509* cert);
std::string KeyToPem(EVP_PKEY* key);

}  // namespace velka::test
