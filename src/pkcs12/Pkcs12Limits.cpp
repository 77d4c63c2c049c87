/*
 * Walks a PKCS#12 object's structure and refuses it when any key derivation it asks for would
 * exceed kMaxPkcs12Iterations, before any of that derivation runs. WithinLimit checks the MAC
 * count first, then each authenticated safe. Plain safes are unpacked and their bags walked.
 * Encrypted safes have their own algorithm checked and, when a password is given, are decrypted so
 * their bags can be walked too. AlgorithmWithinLimit reads the count from PBEPARAM or from PBES2's
 * PBKDF2 parameters, and BagsWithinLimit recurses into nested safe-contents bags. Counts that
 * cannot be found pass, leaving the refusal to the later parse.
 */
#include "pkcs12/Pkcs12Limits.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "support/OpenSslPtr.h"

namespace velka {

namespace {

// Deleters for the stacks returned by the unpack calls; each frees every element and then the
// stack.
void FreeSafes(STACK_OF(PKCS7) * safes) {
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), OpenSslDeleter<STACK_OF(PKCS7), FreeSafes>>;
using BagsPtr =
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), OpenSslDeleter<STACK_OF(PKCS12_SAFEBAG), FreeBags>>;
using PbeParamPtr = std::unique_ptr<PBEPARAM, OpenSslDeleter<PBEPARAM, PBEPARAM_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, OpenSslDeleter<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, OpenSslDeleter<PBKDF2PARAM, PBKDF2PARAM_free>>;

// An absent count means one iteration; a count too large to read is over any limit.
bool CountWithinLimit(const ASN1_INTEGER* count) {
    if (count == nullptr) {
        return true;
    }
    std::int64_t value = 0;
    if (ASN1_INTEGER_get_int64(&value, count) != 1) {
        ERR_clear_error();
        return false;
    }
    return value <= kMaxPkcs12Iterations;
}

// The iteration count of a password-based algorithm: the PKCS#12 and PKCS#5 v1 schemes, and
// PBES2 with PBKDF2. Other key derivations (scrypt) are bounded by OpenSSL's own memory limit;
// parameters that do not decode make the decryption fail later and cost nothing here.
bool AlgorithmWithinLimit(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) {
        return true;
    }
    const ASN1_OBJECT* oid = nullptr;
    int parameterType = 0;
    const void* parameterValue = nullptr;
    X509_ALGOR_get0(&oid, &parameterType, &parameterValue, algorithm);
    // Only SEQUENCE parameters carry a count; absent or differently typed parameters leave nothing
    // to bound here.
    if (parameterType != V_ASN1_SEQUENCE) {
        return true;
    }
    // A stack-built ASN1_TYPE wraps the borrowed sequence so ASN1_TYPE_unpack_sequence can read
    // it; it owns nothing and is not freed.
    ASN1_TYPE parameter{};
    parameter.type = V_ASN1_SEQUENCE;
    parameter.value.sequence = static_cast<ASN1_STRING*>(const_cast<void*>(parameterValue));
    // Every scheme other than PBES2 is read as PBEPARAM, which holds a salt and a count.
    if (OBJ_obj2nid(oid) != NID_pbes2) {
        const PbeParamPtr pbe(static_cast<PBEPARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), &parameter)));
        ERR_clear_error();
        return !pbe || CountWithinLimit(pbe->iter);
    }
    const Pbe2ParamPtr pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), &parameter)));
    ERR_clear_error();
    if (!pbes2 || pbes2->keyfunc == nullptr ||
        OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) {
        return true;
    }
    // The PBKDF2 count sits one level deeper, in the key function's own parameter, so a second
    // unpacking is needed.
    const Pbkdf2ParamPtr pbkdf2(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)));
    ERR_clear_error();
    return !pbkdf2 || CountWithinLimit(pbkdf2->iter);
}

// Shrouded key bags, also inside nested safe-contents bags (whose depth the DER decoder
// already bounds).
bool BagsWithinLimit(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    // sk_num of a null stack is -1, so a missing nested stack loops zero times.
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            // The shrouded key's encryption algorithm is stored in clear beside the encrypted key,
            // so it can be read without the password.
            case NID_pkcs8ShroudedKeyBag: {
                const X509_ALGOR* algorithm = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                if (!AlgorithmWithinLimit(algorithm)) {
                    return false;
                }
                break;
            }
            case NID_safeContentsBag:
                if (!BagsWithinLimit(PKCS12_SAFEBAG_get0_safes(bag))) {
                    return false;
                }
                break;
            default:
                break;
        }
    }
    return true;
}

bool MacWithinLimit(const PKCS12* pkcs12) {
    const ASN1_OCTET_STRING* mac = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(&mac, nullptr, nullptr, &iterations, pkcs12);
    // With no MAC there is no MAC derivation to bound.
    return mac == nullptr || CountWithinLimit(iterations);
}

// The encrypted safe's contents with the password in the form the file was made with; null
// when neither form opens it.
BagsPtr DecryptSafe(PKCS7* safe, const std::string& password) {
    // A length of -1 lets the library take the length from the text itself.
    BagsPtr bags(PKCS12_unpack_p7encdata(safe, password.c_str(), -1));
    // The null form is tried only for an empty password, the same two forms
    // OpenPkcs12WithPassword's MAC check tries.
    if (!bags && password.empty()) {
        bags.reset(PKCS12_unpack_p7encdata(safe, nullptr, 0));
    }
    // A failed decryption is not an error of this check, so the queue is cleared whatever the
    // outcome.
    ERR_clear_error();
    return bags;
}

bool WithinLimit(const PKCS12* pkcs12, const std::string* password) {
    if (!MacWithinLimit(pkcs12)) {
        return false;
    }
    // Unpacking the authenticated safes only decodes them and derives no key.
    const SafesPtr safes(PKCS12_unpack_authsafes(pkcs12));
    if (!safes) {
        ERR_clear_error();
        return true;  // nothing to derive from; the parse refuses it
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        // Plain data safes need no password, so both overloads check their bags.
        if (PKCS7_type_is_data(safe)) {
            const BagsPtr bags(PKCS12_unpack_p7data(safe));
            ERR_clear_error();
            if (bags && !BagsWithinLimit(bags.get())) {
                return false;
            }
        } else if (PKCS7_type_is_encrypted(safe)) {
            // The algorithm is reached through the PKCS#7 fields directly; a missing part gives
            // null, which AlgorithmWithinLimit passes.
            const X509_ALGOR* algorithm =
                safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr
                    ? safe->d.encrypted->enc_data->algorithm
                    : nullptr;
            if (!AlgorithmWithinLimit(algorithm)) {
                return false;
            }
            if (password != nullptr) {
                const BagsPtr bags = DecryptSafe(safe, *password);
                if (bags && !BagsWithinLimit(bags.get())) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

bool Pkcs12IterationsWithinLimit(const PKCS12* pkcs12) {
    return WithinLimit(pkcs12, nullptr);
}

// Passing an address, even of an empty string, makes WithinLimit decrypt encrypted safes, trying
// both empty forms.
bool Pkcs12IterationsWithinLimit(const PKCS12* pkcs12, const std::string& password) {
    return WithinLimit(pkcs12, &password);
}

}  // namespace velka
