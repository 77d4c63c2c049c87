#include "pkcs12/PfxCodec.h"

#include <openssl/err.h>

#include "pkcs12/Pkcs12File.h"
#include "pkcs12/Pkcs12Limits.h"

namespace velka {

namespace {

constexpr int kPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
constexpr int kIterations = 2000;

// The local key identifier that ties a key bag to its certificate bag.
bool AddLocalKeyId(PKCS12_SAFEBAG* certBag, PKCS12_SAFEBAG* keyBag, X509* certificate) {
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return X509_digest(certificate, EVP_sha1(), id, &length) == 1 &&
           PKCS12_add_localkeyid(certBag, id, static_cast<int>(length)) == 1 &&
           PKCS12_add_localkeyid(keyBag, id, static_cast<int>(length)) == 1;
}

}  // namespace

std::optional<PfxContents> DecodePfx(std::span<const unsigned char> der,
                                     const std::string& password) {
    const Pkcs12Ptr pkcs12 = DecodePkcs12(der);
    if (!pkcs12) {
        return std::nullopt;
    }
    if (!Pkcs12IterationsWithinLimit(pkcs12.get(), password)) {
        return std::nullopt;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (PKCS12_parse(pkcs12.get(), password.c_str(), &key, &certificate, &others) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    PfxContents contents{EvpPkeyPtr(key), X509Ptr(certificate), {}};
    const X509StackPtr otherOwner(others);
    while (others != nullptr && sk_X509_num(others) > 0) {
        contents.others.emplace_back(sk_X509_shift(others));
    }
    return contents;
}

std::optional<std::vector<unsigned char>> EncodePfx(const std::vector<KeyedCertificate>& entries,
                                                    const std::string& password) {
    // The stacks exist before the add calls, so those only append and never reallocate them.
    const SafeBagStackPtr certBags(sk_PKCS12_SAFEBAG_new_null());
    const SafeBagStackPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
    const Pkcs7StackPtr safes(sk_PKCS7_new_null());
    if (!certBags || !keyBags || !safes) {
        return std::nullopt;
    }
    STACK_OF(PKCS12_SAFEBAG)* certList = certBags.get();
    STACK_OF(PKCS12_SAFEBAG)* keyList = keyBags.get();
    STACK_OF(PKCS7)* safeList = safes.get();
    for (const KeyedCertificate& entry : entries) {
        PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&certList, entry.certificate);
        PKCS12_SAFEBAG* keyBag = PKCS12_add_key_ex(&keyList, entry.key, 0, kIterations, kPbe,
                                                   password.c_str(), nullptr, nullptr);
        if (certBag == nullptr || keyBag == nullptr ||
            !AddLocalKeyId(certBag, keyBag, entry.certificate)) {
            return std::nullopt;
        }
    }
    // The key bags are shrouded one by one already; their safe needs no second layer.
    if (PKCS12_add_safe_ex(&safeList, certList, kPbe, kIterations, password.c_str(), nullptr,
                           nullptr) != 1 ||
        PKCS12_add_safe_ex(&safeList, keyList, -1, 0, nullptr, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    const Pkcs12Ptr pkcs12(PKCS12_add_safes_ex(safeList, 0, nullptr, nullptr));
    if (!pkcs12 || PKCS12_set_mac(pkcs12.get(), password.c_str(), -1, nullptr, 0, kIterations,
                                  EVP_sha1()) != 1) {
        return std::nullopt;
    }
    Pkcs12Der der = SerializePkcs12(pkcs12.get());
    if (der.code != StatusCode::Success) {
        return std::nullopt;
    }
    return std::move(der.bytes);
}

}  // namespace velka
