/*
 * Turns store entries into the token's object list. Each certificate that decodes becomes a
 * certificate object, and a certificate of "MY" with a held key and an RSA or EC public key also
 * yields a private and a public key object. The helpers encode attribute values as raw bytes, read
 * key material from the certificate's SubjectPublicKeyInfo through OpenSSL, and derive allowed
 * mechanisms from key usage. MatchesTemplate then compares a PKCS#11 search template byte for byte
 * against those stored values.
 */
#include "pkcs11/TokenObjects.h"

#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "pkcs11/ModuleCrypto.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "x509/CertName.h"

namespace velka::pkcs11 {

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the CK_ULONG in native byte order and width, so the bytes are sizeof(CK_ULONG) long, as a
// caller reading the attribute back expects.
Bytes Ulong(CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

Bytes Bool(bool value) {
    return Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)};
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Called with a null output pointer, the i2d function allocates the encoding itself; owner frees
// it after the copy. A length of zero or less yields an empty vector, which callers treat as a
// failure.
template <typename T, int (*Encode)(const T*, unsigned char**)>
Bytes Der(const T* object) {
    unsigned char* der = nullptr;
    const int length = Encode(object, &der);
    const OpenSslBytesPtr owner(der);
    return length > 0 ? Bytes(der, der + length) : Bytes{};
}

Bytes Mechanisms(std::initializer_list<CK_MECHANISM_TYPE> mechanisms) {
    Bytes bytes;
    for (CK_MECHANISM_TYPE mechanism : mechanisms) {
        const Bytes one = Ulong(mechanism);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// Gives the big-endian magnitude with no leading zeros, or empty when the parameter is missing. A
// zero value also comes out empty, because BN_num_bytes(0) is 0.
Bytes BignumParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
        return {};
    }
    const BignumPtr owner(value);
    Bytes bytes(static_cast<size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    return bytes;
}

// The public key of a certificate as the key objects show it.
struct PublicKey {
    CK_KEY_TYPE type = CKK_RSA;
    size_t bytes = 0;
    Bytes id;
    Bytes info;  // SubjectPublicKeyInfo DER
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

// Returns nothing unless the key is RSA or EC, its type-specific parts extract, and both id and
// info are non-empty; callers then make no key objects.
std::optional<PublicKey> DescribePublicKey(X509* certificate) {
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(certificate);
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (spki == nullptr || key == nullptr) {
        return std::nullopt;
    }
    PublicKey out;
    out.info = Der<X509_PUBKEY, i2d_X509_PUBKEY>(spki);
    // Rounds the bit size up to whole bytes: 2048 bits gives 256, and 521 bits gives (521+7)/8 =
    // 66.
    out.bytes = (static_cast<size_t>(EVP_PKEY_get_bits(key)) + 7) / 8;
    const int kind = EVP_PKEY_is_a(key, "RSA") == 1  ? EVP_PKEY_RSA
                     : EVP_PKEY_is_a(key, "EC") == 1 ? EVP_PKEY_EC
                                                     : EVP_PKEY_NONE;
    switch (kind) {
        case EVP_PKEY_RSA: {
            const Bytes modulus = BignumParam(key, OSSL_PKEY_PARAM_RSA_N);
            const Bytes exponent = BignumParam(key, OSSL_PKEY_PARAM_RSA_E);
            if (modulus.empty() || exponent.empty()) {
                return std::nullopt;
            }
            out.type = CKK_RSA;
            out.id = Sha1(modulus);
            out.attributes[CKA_MODULUS] = modulus;
            out.attributes[CKA_MODULUS_BITS] = Ulong(static_cast<CK_ULONG>(EVP_PKEY_get_bits(key)));
            out.attributes[CKA_PUBLIC_EXPONENT] = exponent;
            break;
        }
        case EVP_PKEY_EC: {
            const ASN1_OBJECT* algorithm = nullptr;
            const unsigned char* point = nullptr;
            int pointLength = 0;
            X509_ALGOR* algor = nullptr;
            // The point is the raw subjectPublicKey bit string; algor gives the curve parameters
            // read below.
            if (X509_PUBKEY_get0_param(nullptr, &point, &pointLength, &algor, spki) != 1 ||
                algor == nullptr || pointLength <= 0) {
                return std::nullopt;
            }
            int parameterType = 0;
            const void* parameter = nullptr;
            X509_ALGOR_get0(&algorithm, &parameterType, &parameter, algor);
            // The curve as the certificate names it: its OID, or explicit parameters.
            Bytes parameters;
            // Any other parameter type, such as an absent or NULL parameter, leaves parameters
            // empty and rejects the key.
            if (parameterType == V_ASN1_OBJECT) {
                parameters =
                    Der<ASN1_OBJECT, i2d_ASN1_OBJECT>(static_cast<const ASN1_OBJECT*>(parameter));
            } else if (parameterType == V_ASN1_SEQUENCE) {
                const auto* sequence = static_cast<const ASN1_STRING*>(parameter);
                parameters.assign(ASN1_STRING_get0_data(sequence),
                                  ASN1_STRING_get0_data(sequence) + ASN1_STRING_length(sequence));
            }
            if (parameters.empty()) {
                return std::nullopt;
            }
            const Bytes rawPoint(point, point + pointLength);
            // CKA_EC_POINT holds the point wrapped in a DER OCTET STRING, while the id is hashed
            // over the unwrapped point.
            const Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
            if (!octets || ASN1_OCTET_STRING_set(octets.get(), point, pointLength) != 1) {
                return std::nullopt;
            }
            out.type = CKK_EC;
            out.id = Sha1(rawPoint);
            out.attributes[CKA_EC_PARAMS] = parameters;
            out.attributes[CKA_EC_POINT] =
                Der<ASN1_OCTET_STRING, i2d_ASN1_OCTET_STRING>(octets.get());
            break;
        }
        default:
            return std::nullopt;
    }
    if (out.id.empty() || out.info.empty()) {
        return std::nullopt;
    }
    return out;
}

// Falls back to the one-line form of the whole subject when there is no common name.
std::string Label(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    std::string label = NameEntryText(subject, NID_commonName);
    if (label.empty()) {
        label = OneLineName(subject);
    }
    return label;
}

// Marks the object as a read-only, public token object that cannot be copied or destroyed.
void AddStorage(TokenObject& object, CK_OBJECT_CLASS objectClass, const std::string& label) {
    object.objectClass = objectClass;
    object.attributes[CKA_CLASS] = Ulong(objectClass);
    object.attributes[CKA_TOKEN] = Bool(true);
    object.attributes[CKA_PRIVATE] = Bool(false);
    object.attributes[CKA_MODIFIABLE] = Bool(false);
    object.attributes[CKA_COPYABLE] = Bool(false);
    object.attributes[CKA_DESTROYABLE] = Bool(false);
    object.attributes[CKA_LABEL] = Text(label);
}

// What the certificate's key usage lets its key do; a certificate without the extension lets it
// do both.
struct KeyUses {
    bool sign = false;
    bool decrypt = false;
};

// X509_get_key_usage sets every bit when the extension is absent, so both tests pass.
// Non-repudiation counts as signing, and data encipherment counts as decryption.
KeyUses Uses(X509* certificate) {
    const uint32_t usage = X509_get_key_usage(certificate);
    return {(usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0,
            (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0};
}

// Packs CK_MECHANISM_TYPE values back to back. An RSA key that may sign gets 8 mechanisms, and 9
// if it may also decrypt. A decrypt-only key gets OAEP, plus CKM_RSA_PKCS only when
// Pkcs1ImplicitRejection() is true. An EC key gets four ECDSA mechanisms or none.
Bytes AllowedMechanisms(CK_KEY_TYPE type, KeyUses uses) {
    Bytes allowed;
    const auto add = [&](std::initializer_list<CK_MECHANISM_TYPE> mechanisms) {
        const Bytes more = Mechanisms(mechanisms);
        allowed.insert(allowed.end(), more.begin(), more.end());
    };
    if (type == CKK_EC) {
        if (uses.sign) {
            add({CKM_ECDSA, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512});
        }
        return allowed;
    }
    if (uses.sign || (uses.decrypt && Pkcs1ImplicitRejection())) {
        add({CKM_RSA_PKCS});
    }
    if (uses.sign) {
        add({CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
             CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS});
    }
    if (uses.decrypt) {
        add({CKM_RSA_PKCS_OAEP});
    }
    return allowed;
}

void AddKeyCommon(TokenObject& object, const PublicKey& key, X509* certificate) {
    object.keyType = key.type;
    object.keyBytes = key.bytes;
    object.publicKeyInfo = key.info;
    object.attributes[CKA_KEY_TYPE] = Ulong(key.type);
    object.attributes[CKA_ID] = key.id;
    // The dates are present but zero-length, so a template asking for an empty date matches while
    // any non-empty date does not.
    object.attributes[CKA_START_DATE] = {};
    object.attributes[CKA_END_DATE] = {};
    object.attributes[CKA_DERIVE] = Bool(false);
    object.attributes[CKA_LOCAL] = Bool(false);
    object.attributes[CKA_KEY_GEN_MECHANISM] = Ulong(CK_UNAVAILABLE_INFORMATION);
    object.attributes[CKA_SUBJECT] =
        Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(certificate));
    object.attributes[CKA_PUBLIC_KEY_INFO] = key.info;
    object.attributes[CKA_ALLOWED_MECHANISMS] = AllowedMechanisms(key.type, Uses(certificate));
}

// The identity carries the key name, so a key keeps its handle across reloads even when a
// different certificate first provides it.
TokenObject PrivateKeyObject(const PublicKey& key, X509* certificate, const std::string& keyName) {
    TokenObject object;
    object.identity = "private:" + keyName;
    object.keyName = keyName;
    AddStorage(object, CKO_PRIVATE_KEY, Label(certificate));
    AddKeyCommon(object, key, certificate);
    // The token never lets the key out; but it came in from a certificate file, and the client
    // may export it again when it was imported as exportable, so it was not always sensitive
    // and has not always been unextractable.
    object.attributes[CKA_SENSITIVE] = Bool(true);
    object.attributes[CKA_ALWAYS_SENSITIVE] = Bool(false);
    object.attributes[CKA_EXTRACTABLE] = Bool(false);
    object.attributes[CKA_NEVER_EXTRACTABLE] = Bool(false);
    const KeyUses uses = Uses(certificate);
    object.attributes[CKA_SIGN] = Bool(uses.sign);
    object.attributes[CKA_SIGN_RECOVER] = Bool(false);
    object.attributes[CKA_DECRYPT] = Bool(key.type == CKK_RSA && uses.decrypt);
    object.attributes[CKA_UNWRAP] = Bool(false);
    object.attributes[CKA_WRAP_WITH_TRUSTED] = Bool(false);
    object.attributes[CKA_ALWAYS_AUTHENTICATE] = Bool(false);
    // at() cannot throw here: DescribePublicKey stored the modulus and exponent for RSA and the EC
    // parameters for EC.
    if (key.type == CKK_RSA) {
        object.attributes[CKA_MODULUS] = key.attributes.at(CKA_MODULUS);
        object.attributes[CKA_PUBLIC_EXPONENT] = key.attributes.at(CKA_PUBLIC_EXPONENT);
        object.sensitive = {CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                            CKA_EXPONENT_1, CKA_EXPONENT_2,       CKA_COEFFICIENT};
    } else {
        object.attributes[CKA_EC_PARAMS] = key.attributes.at(CKA_EC_PARAMS);
        object.sensitive = {CKA_VALUE};
    }
    return object;
}

// Copying key.attributes adds the modulus, bit count and exponent for RSA, or the parameters and
// wrapped point for EC, on top of the common attributes.
TokenObject PublicKeyObject(const PublicKey& key, X509* certificate, const std::string& keyName) {
    TokenObject object;
    object.identity = "public:" + keyName;
    AddStorage(object, CKO_PUBLIC_KEY, Label(certificate));
    AddKeyCommon(object, key, certificate);
    object.attributes[CKA_ENCRYPT] = Bool(false);
    object.attributes[CKA_VERIFY] = Bool(false);
    object.attributes[CKA_VERIFY_RECOVER] = Bool(false);
    object.attributes[CKA_WRAP] = Bool(false);
    object.attributes[CKA_TRUSTED] = Bool(false);
    for (const auto& [type, value] : key.attributes) {
        object.attributes[type] = value;
    }
    return object;
}

CK_ULONG Category(SystemStore store) {
    // 1: the user's own certificate; 2: an authority's.
    return store == SystemStore::My ? 1 : 2;
}

}  // namespace

// Keys go into a separate list and are appended at the end, so all certificate objects come before
// every key object whatever the entry order.
std::vector<TokenObject> BuildTokenObjects(const std::vector<StoreReader::Entry>& entries) {
    std::vector<TokenObject> certificates;
    std::vector<TokenObject> keys;
    std::set<std::string> keyNames;
    for (const StoreReader::Entry& entry : entries) {
        const X509Ptr certificate = entry.certificate.Decode();
        if (!certificate) {
            continue;
        }
        const std::optional<PublicKey> key = DescribePublicKey(certificate.get());
        TokenObject object;
        object.identity = std::string("certificate:") + std::string(SystemStoreName(entry.store)) +
                          ":" + HexLower(entry.certificate.Sha1Thumbprint());
        AddStorage(object, CKO_CERTIFICATE, Label(certificate.get()));
        const Bytes& der = entry.certificate.Der();
        object.attributes[CKA_CERTIFICATE_TYPE] = Ulong(CKC_X_509);
        object.attributes[CKA_TRUSTED] = Bool(false);
        object.attributes[CKA_CERTIFICATE_CATEGORY] = Ulong(Category(entry.store));
        const Bytes sha1 = Sha1(der);
        // CKA_CHECK_VALUE is the first 3 bytes of the SHA-1 of the certificate DER.
        object.attributes[CKA_CHECK_VALUE] = Bytes(sha1.begin(), sha1.begin() + 3);
        object.attributes[CKA_START_DATE] = {};
        object.attributes[CKA_END_DATE] = {};
        object.attributes[CKA_VALUE] = der;
        object.attributes[CKA_URL] = {};
        object.attributes[CKA_HASH_OF_SUBJECT_PUBLIC_KEY] = {};
        object.attributes[CKA_HASH_OF_ISSUER_PUBLIC_KEY] = {};
        object.attributes[CKA_JAVA_MIDP_SECURITY_DOMAIN] = Ulong(0);
        object.attributes[CKA_SUBJECT] =
            Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(certificate.get()));
        object.attributes[CKA_ISSUER] =
            Der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(certificate.get()));
        object.attributes[CKA_SERIAL_NUMBER] =
            Der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(certificate.get()));
        // The same id as the key objects, which links a certificate to its keys. It is empty when
        // the public key could not be described.
        object.attributes[CKA_ID] = key ? key->id : Bytes{};
        certificates.push_back(std::move(object));

        // keyNames.insert fails for a key name already used, so only the first certificate of a
        // shared key sets the label, subject and allowed mechanisms of its key objects.
        if (key && entry.store == SystemStore::My && entry.keyHeld &&
            keyNames.insert(entry.certificate.KeyName()).second) {
            keys.push_back(PrivateKeyObject(*key, certificate.get(), entry.certificate.KeyName()));
            keys.push_back(PublicKeyObject(*key, certificate.get(), entry.certificate.KeyName()));
        }
    }
    certificates.insert(certificates.end(), std::make_move_iterator(keys.begin()),
                        std::make_move_iterator(keys.end()));
    return certificates;
}

// All template entries must match, and an empty template matches every object. A zero-length
// wanted value matches only an empty held value. A non-zero length with a null pointer never
// matches. An attribute the object lacks, such as a private key's sensitive ones, fails the find.
bool MatchesTemplate(const TokenObject& object, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& wanted = attributes[i];
        const auto held = object.attributes.find(wanted.type);
        if (held == object.attributes.end() ||
            (wanted.ulValueLen != 0 && wanted.pValue == nullptr) ||
            held->second.size() != wanted.ulValueLen ||
            (wanted.ulValueLen != 0 &&
             std::memcmp(held->second.data(), wanted.pValue, wanted.ulValueLen) != 0)) {
            return false;
        }
    }
    return true;
}

}  // namespace velka::pkcs11
