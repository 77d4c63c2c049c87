/*
 * Changes the password of a PKCS#12 object by rebuilding its protected contents. ReprotectPkcs12
 * checks the old password against the MAC and unpacks the authenticated safes. It passes each safe
 * to ReprotectedPart, which re-encrypts every shrouded key bag through ReprotectedBag; for an
 * encrypted safe, it also encrypts the whole bag list again through EncryptedPart. SameProtection
 * builds each new algorithm identifier from the old one, and RenewMac recomputes the MAC last,
 * over the repacked safes. New parts collect in a separate stack and replace the object's safes
 * only once all of them are built.
 */
#include "pkcs12/Pkcs12Reprotection.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "support/OpenSslPtr.h"

namespace velka {

namespace {

// Null when the algorithm has no parameters; otherwise a decoded structure that the caller owns.
template <typename T>
T* UnpackParameters(const ASN1_ITEM* item, const X509_ALGOR* alg) {
    return alg->parameter != nullptr
               ? static_cast<T*>(ASN1_TYPE_unpack_sequence(item, alg->parameter))
               : nullptr;
}

// Salt length in bytes, or 0 when the salt is absent or is not an octet string.
int SaltLength(const ASN1_TYPE* salt) {
    return salt != nullptr && salt->type == V_ASN1_OCTET_STRING
               ? ASN1_STRING_length(salt->value.octet_string)
               : 0;
}

// Same password-based scheme, cipher, pseudo-random function and iteration count as alg, with
// a fresh salt of the same length (and a fresh IV).
X509AlgorPtr SameProtection(const X509_ALGOR* alg) {
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, alg);
    const int scheme = OBJ_obj2nid(object);
    // These schemes keep salt and count in PBEPARAM; PKCS5_pbe_set with a null salt generates a
    // fresh random salt of the given length.
    if (scheme != NID_pbes2) {
        PbeParamPtr pbe(UnpackParameters<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg));
        if (!pbe) {
            return nullptr;
        }
        return X509AlgorPtr(PKCS5_pbe_set(scheme, static_cast<int>(ASN1_INTEGER_get(pbe->iter)),
                                          nullptr, ASN1_STRING_length(pbe->salt)));
    }
    Pbe2ParamPtr pbe2(UnpackParameters<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg));
    // Only PBKDF2 is handled as the key function; anything else returns null and the password
    // change fails.
    if (!pbe2 || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) {
        return nullptr;
    }
    Pbkdf2ParamPtr kdf(UnpackParameters<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc));
    // The cipher is looked up by its object identifier, which needs the cipher tables loaded.
    const EVP_CIPHER* cipher = EVP_get_cipherbyobj(pbe2->encryption->algorithm);
    if (!kdf || cipher == nullptr) {
        return nullptr;
    }
    // An absent pseudo-random function means HMAC-SHA1.
    const int prf = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    // A null salt and a null IV make the library generate fresh ones; the count and pseudo-random
    // function are copied from the old parameters.
    return X509AlgorPtr(PKCS5_pbe2_set_iv(cipher, static_cast<int>(ASN1_INTEGER_get(kdf->iter)),
                                          nullptr, SaltLength(kdf->salt), nullptr, prf));
}

// Re-adds each attribute under its numeric OID text (the final 1 asks for dotted form), one value
// at a time; any failure makes the whole bag fail.
bool CopyAttributes(const PKCS12_SAFEBAG* from, PKCS12_SAFEBAG* to) {
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(from);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        std::array<char, 128> oid{};
        if (OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()),
                        X509_ATTRIBUTE_get0_object(attribute), 1) <= 0) {
            return false;
        }
        for (int j = 0; j < X509_ATTRIBUTE_count(attribute); ++j) {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, j);
            const int type = ASN1_TYPE_get(value);
            // Strings and constructed values travel as their bytes, the others as values (for
            // a boolean only whether the pointer is set counts).
            const unsigned char* data = nullptr;
            int length = -1;
            switch (type) {
                case V_ASN1_OBJECT:
                    data = reinterpret_cast<const unsigned char*>(value->value.object);
                    break;
                case V_ASN1_BOOLEAN:
                    data = value->value.boolean != 0 ? reinterpret_cast<const unsigned char*>(value)
                                                     : nullptr;
                    break;
                case V_ASN1_NULL:
                    break;
                default:
                    data = ASN1_STRING_get0_data(value->value.asn1_string);
                    length = ASN1_STRING_length(value->value.asn1_string);
            }
            if (PKCS12_add1_attr_by_txt(to, oid.data(), type, data, length) != 1) {
                return false;
            }
        }
    }
    return true;
}

// A new bag holding the key of a shrouded-key bag encrypted anew, with the bag's attributes;
// null on failure.
SafeBagPtr ReprotectedBag(const PKCS12_SAFEBAG* bag, Pkcs12Password oldPassword,
                          Pkcs12Password newPassword) {
    // The old algorithm is read before decryption so the new encryption can copy it.
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
    // Null on a wrong password or an undecodable key, which fails the bag.
    Pkcs8Ptr key(PKCS12_decrypt_skey(bag, oldPassword.text, oldPassword.length));
    X509AlgorPtr protection = alg != nullptr ? SameProtection(alg) : nullptr;
    if (!key || !protection) {
        return nullptr;
    }
    // Encrypts the decrypted key under the new password; key is only read here and is still freed
    // by its own pointer.
    X509SigPtr sealed(
        PKCS8_set0_pbe(newPassword.text, newPassword.length, key.get(), protection.get()));
    if (!sealed) {
        return nullptr;
    }
    protection.release();  // now owned by the sealed key
    // create0 takes sealed only on success, so sealed is released after fresh exists; on failure
    // sealed still frees it.
    SafeBagPtr fresh(PKCS12_SAFEBAG_create0_pkcs8(sealed.get()));
    if (!fresh) {
        return nullptr;
    }
    sealed.release();
    // A bag whose attributes cannot be copied is dropped whole, and the password change fails.
    return CopyAttributes(bag, fresh.get()) ? std::move(fresh) : nullptr;
}

bool ReprotectBags(STACK_OF(PKCS12_SAFEBAG) * bags, Pkcs12Password oldPassword,
                   Pkcs12Password newPassword) {
    // Certificate bags and other non-key bags stay as they are.
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) {
            continue;
        }
        SafeBagPtr fresh = ReprotectedBag(bag, oldPassword, newPassword);
        if (!fresh) {
            return false;
        }
        // The new bag is put in place before the old one is freed, so the stack never holds a
        // freed pointer. After a failure, replacements made earlier stay in the stack, which the
        // caller discards.
        sk_PKCS12_SAFEBAG_set(bags, i, fresh.release());
        PKCS12_SAFEBAG_free(bag);
    }
    return true;
}

// An encrypted-data part holding the bags, encrypted like the original part was.
Pkcs7Ptr EncryptedPart(const X509_ALGOR* original, STACK_OF(PKCS12_SAFEBAG) * bags,
                       Pkcs12Password newPassword) {
    // Built by hand: PKCS7_set_type creates the encrypted-data shell, and its default algorithm
    // and content are then swapped for the new ones.
    X509AlgorPtr protection = SameProtection(original);
    Pkcs7Ptr part(PKCS7_new());
    if (!protection || !part || PKCS7_set_type(part.get(), NID_pkcs7_encrypted) != 1) {
        return nullptr;
    }
    PKCS7_ENC_CONTENT* content = part->d.encrypted->enc_data;
    // The final 1 has the library wipe the plain DER of the bags after encrypting it, since that
    // DER holds the decrypted keys.
    ASN1_OCTET_STRING* data =
        PKCS12_item_i2d_encrypt(protection.get(), ASN1_ITEM_rptr(PKCS12_SAFEBAGS), newPassword.text,
                                newPassword.length, bags, 1);
    if (data == nullptr) {
        return nullptr;
    }
    content->content_type = OBJ_nid2obj(NID_pkcs7_data);
    // protection is released only after the encryption has used it, and the shell's defaults are
    // freed before being replaced.
    X509_ALGOR_free(content->algorithm);
    content->algorithm = protection.release();
    ASN1_OCTET_STRING_free(content->enc_data);
    content->enc_data = data;
    return part;
}

Pkcs7Ptr ReprotectedPart(PKCS7* part, Pkcs12Password oldPassword, Pkcs12Password newPassword) {
    // Only data and encrypted-data parts are handled; any other type returns null and fails the
    // whole change.
    const int type = OBJ_obj2nid(part->type);
    if (type == NID_pkcs7_data) {
        SafeBagStackPtr bags(PKCS12_unpack_p7data(part));
        if (!bags || !ReprotectBags(bags.get(), oldPassword, newPassword)) {
            return nullptr;
        }
        return Pkcs7Ptr(PKCS12_pack_p7data(bags.get()));
    }
    if (type == NID_pkcs7_encrypted) {
        // Decrypting with the old password yields the bags. Their key bags are re-encrypted one by
        // one, then the list is encrypted as a whole again.
        SafeBagStackPtr bags(PKCS12_unpack_p7encdata(part, oldPassword.text, oldPassword.length));
        if (!bags || !ReprotectBags(bags.get(), oldPassword, newPassword)) {
            return nullptr;
        }
        return EncryptedPart(part->d.encrypted->enc_data->algorithm, bags.get(), newPassword);
    }
    return nullptr;
}

// A file without a MAC stays without one.
bool RenewMac(PKCS12* pkcs12, Pkcs12Password newPassword) {
    if (PKCS12_mac_present(pkcs12) != 1) {
        return true;
    }
    const X509_ALGOR* macAlgorithm = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, &macAlgorithm, &salt, &iterations, pkcs12);
    const ASN1_OBJECT* digestObject = nullptr;
    X509_ALGOR_get0(&digestObject, nullptr, nullptr, macAlgorithm);
    // An unknown digest fails the change rather than falling back to another digest.
    const EVP_MD* digest = EVP_get_digestbyobj(digestObject);
    if (digest == nullptr) {
        return false;
    }
    // An absent count means one iteration. Passing a null salt makes the library generate a fresh
    // one with the old salt's length.
    const int rounds = iterations != nullptr ? static_cast<int>(ASN1_INTEGER_get(iterations)) : 1;
    return PKCS12_set_mac(pkcs12, newPassword.text, newPassword.length, nullptr,
                          salt != nullptr ? ASN1_STRING_length(salt) : 0, rounds, digest) == 1;
}

}  // namespace

bool ReprotectPkcs12(PKCS12* pkcs12, Pkcs12Password oldPassword, Pkcs12Password newPassword) {
    // Only a proven password may decrypt: bytes decrypted with a wrong one could slip through
    // and end up under a fresh MAC.
    if (PKCS12_mac_present(pkcs12) == 1 &&
        PKCS12_verify_mac(pkcs12, oldPassword.text, oldPassword.length) != 1) {
        return false;
    }
    Pkcs7StackPtr parts(PKCS12_unpack_authsafes(pkcs12));
    // A separate stack keeps the object's safes untouched until every part is rebuilt;
    // pack_authsafes then replaces them in one step.
    Pkcs7StackPtr reprotected(sk_PKCS7_new_null());
    if (!parts || !reprotected) {
        return false;
    }
    for (int i = 0; i < sk_PKCS7_num(parts.get()); ++i) {
        Pkcs7Ptr part = ReprotectedPart(sk_PKCS7_value(parts.get(), i), oldPassword, newPassword);
        // On a failed push, part still owns the new part and frees it; after a successful push,
        // ownership passes to reprotected.
        if (!part || sk_PKCS7_push(reprotected.get(), part.get()) == 0) {
            return false;
        }
        part.release();
    }
    // The MAC is renewed only after packing, because it covers the packed safes.
    return PKCS12_pack_authsafes(pkcs12, reprotected.get()) == 1 && RenewMac(pkcs12, newPassword);
}

}  // namespace velka
