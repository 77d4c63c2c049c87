/*
 * Defines owning std::unique_ptr aliases for OpenSSL objects, each bound at compile time through
 * OpenSslDeleter to the library function that frees that type, so a holder releases its object on
 * every return or exception path. The deleter carries no state; the free function is part of the
 * pointer's type. Stacks come in two kinds: those whose entries are freed with the stack, and one
 * whose entries belong to another object. Separate aliases cover raw bytes and text that OpenSSL
 * allocated for its caller.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velka {

// One owning pointer type per OpenSSL object, so every exit path frees what it holds.
template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    // unique_ptr calls this only for a non-null pointer, so Free never sees null from here.
    void operator()(T* p) const { Free(p); }
};

inline void FreeBio(BIO* b) {
    // Frees the whole BIO chain from this one onward, so a BioPtr to the head of a chain also
    // frees every BIO pushed behind it; those must not be held by another BioPtr.
    BIO_free_all(b);
}

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, FreeBio>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME, X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr =
    std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EvpCipherCtxPtr =
    std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslDeleter<PKCS12, PKCS12_free>>;
using Asn1IntegerPtr =
    std::unique_ptr<ASN1_INTEGER, OpenSslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OpenSslDeleter<ASN1_TIME, ASN1_TIME_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, OpenSslDeleter<ASN1_STRING, ASN1_STRING_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using CmsPtr =
    std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Asn1OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, OpenSslDeleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using X509ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using X509AlgorPtr = std::unique_ptr<X509_ALGOR, OpenSslDeleter<X509_ALGOR, X509_ALGOR_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OpenSslDeleter<X509_SIG, X509_SIG_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, OpenSslDeleter<PKCS7, PKCS7_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                                 OpenSslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using SafeBagPtr =
    std::unique_ptr<PKCS12_SAFEBAG, OpenSslDeleter<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>>;
using PbeParamPtr = std::unique_ptr<PBEPARAM, OpenSslDeleter<PBEPARAM, PBEPARAM_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, OpenSslDeleter<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, OpenSslDeleter<PBKDF2PARAM, PBKDF2PARAM_free>>;

// Stacks that own their entries.
inline void FreeX509Stack(STACK_OF(X509) * s) {
    // Frees each certificate and then the stack: certificates pushed onto an X509StackPtr pass to
    // it and must not be freed elsewhere. The stack macros cannot be template arguments, so each
    // stack gets a named function.
    sk_X509_pop_free(s, X509_free);
}
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), FreeX509Stack>>;
inline void FreePkcs7Stack(STACK_OF(PKCS7) * s) {
    sk_PKCS7_pop_free(s, PKCS7_free);
}
using Pkcs7StackPtr =
    std::unique_ptr<STACK_OF(PKCS7), OpenSslDeleter<STACK_OF(PKCS7), FreePkcs7Stack>>;
inline void FreeSafeBagStack(STACK_OF(PKCS12_SAFEBAG) * s) {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}
using SafeBagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG),
                                        OpenSslDeleter<STACK_OF(PKCS12_SAFEBAG), FreeSafeBagStack>>;
inline void FreeAsn1Sequence(ASN1_SEQUENCE_ANY* sequence) {
    // An ASN1_SEQUENCE_ANY is a stack of ASN1_TYPE, so its entries are freed with it in the same
    // way.
    sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
}
using Asn1SequencePtr =
    std::unique_ptr<ASN1_SEQUENCE_ANY, OpenSslDeleter<ASN1_SEQUENCE_ANY, FreeAsn1Sequence>>;

// A stack whose entries are lent (CMS_get0_signers): the stack is ours, its entries are not.
inline void FreeX509StackOnly(STACK_OF(X509) * s) {
    // Only the stack's array is freed; its certificates stay with the object that lent them, so
    // freeing them here would release certificates that object still holds.
    sk_X509_free(s);
}
using BorrowedX509StackPtr =
    std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), FreeX509StackOnly>>;

// Memory OpenSSL allocates for its caller: i2d_* output, BN_bn2hex text.
inline void FreeOpenSslBytes(unsigned char* p) {
    // Memory from OpenSSL's allocator must go back to it; free() or delete would not match that
    // allocator.
    OPENSSL_free(p);
}
using OpenSslBytesPtr =
    std::unique_ptr<unsigned char, OpenSslDeleter<unsigned char, FreeOpenSslBytes>>;
inline void FreeOpenSslText(char* p) {
    // The same release for text such as BN_bn2hex output, typed as char so it can be read as a C
    // string.
    OPENSSL_free(p);
}
using OpenSslTextPtr = std::unique_ptr<char, OpenSslDeleter<char, FreeOpenSslText>>;

}  // namespace velka
