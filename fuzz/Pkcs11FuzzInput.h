#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velka::fuzz {

// The bytes of a token fuzz input, read front to back: each call is one byte choosing the entry
// point, then the bytes of its arguments. Types come mostly from the lists the token knows, so
// that the interesting paths are reached; past the end every read gives zeros.
class Pkcs11Input {
  public:
    Pkcs11Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }

    unsigned char Byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::vector<unsigned char> Bytes(size_t count) {
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i < count; ++i) {
            bytes.push_back(Byte());
        }
        return bytes;
    }

    CK_ULONG Ulong() {
        CK_ULONG value = 0;
        for (size_t i = 0; i < 4; ++i) {
            value = (value << 8) | Byte();
        }
        return value;
    }

    CK_ATTRIBUTE_TYPE AttributeType() {
        static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
            CKA_CLASS,
            CKA_TOKEN,
            CKA_PRIVATE,
            CKA_LABEL,
            CKA_VALUE,
            CKA_ID,
            CKA_SUBJECT,
            CKA_ISSUER,
            CKA_SERIAL_NUMBER,
            CKA_KEY_TYPE,
            CKA_SIGN,
            CKA_DECRYPT,
            CKA_MODULUS,
            CKA_EC_PARAMS,
            CKA_PRIVATE_EXPONENT,
            CKA_CERTIFICATE_TYPE,
            CKA_SENSITIVE,
            CKA_EC_POINT,
            CKA_ALLOWED_MECHANISMS,
            CKA_PUBLIC_KEY_INFO,
        };
        const unsigned char pick = Byte();
        return pick < 240 ? kTypes[pick % std::size(kTypes)] : Ulong();
    }

    CK_MECHANISM_TYPE MechanismType() {
        static constexpr CK_MECHANISM_TYPE kTypes[] = {
            CKM_RSA_PKCS,
            CKM_RSA_PKCS_PSS,
            CKM_RSA_PKCS_OAEP,
            CKM_SHA256_RSA_PKCS,
            CKM_SHA384_RSA_PKCS,
            CKM_SHA512_RSA_PKCS,
            CKM_SHA256_RSA_PKCS_PSS,
            CKM_SHA384_RSA_PKCS_PSS,
            CKM_SHA512_RSA_PKCS_PSS,
            CKM_ECDSA,
            CKM_ECDSA_SHA256,
            CKM_ECDSA_SHA384,
            CKM_ECDSA_SHA512,
            CKM_SHA1_RSA_PKCS,
        };
        const unsigned char pick = Byte();
        return pick < 240 ? kTypes[pick % std::size(kTypes)] : Ulong();
    }

    CK_MECHANISM_TYPE HashType() {
        static constexpr CK_MECHANISM_TYPE kTypes[] = {CKM_SHA_1,  CKM_SHA224, CKM_SHA256,
                                                       CKM_SHA384, CKM_SHA512, CKM_MD5};
        return kTypes[Byte() % std::size(kTypes)];
    }

    CK_RSA_PKCS_MGF_TYPE MgfType() { return Byte() % 6; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace velka::fuzz
