/*
 * Reads and writes PKCS#12 DER with OpenSSL. DecodePfx checks iterations, verifies the MAC to
 * settle the password, and unpacks every plain or password-encrypted safe. ReadBags then collects
 * keys and X.509 certificates, recursing into nested bags, and PairKeysWithCertificates matches
 * keys to certificates by public key. EncodePfx builds a password-encrypted certificate safe and a
 * safe of shrouded keys, tags each pair with a shared local key id, and adds a SHA-1 MAC.
 */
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

void FreePkcs8(PKCS8_PRIV_KEY_INFO* info) {
    PKCS8_PRIV_KEY_INFO_free(info);
}
using Pkcs8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO, FreePkcs8>>;

// Nested safe-contents bags deeper than this are not a real file.
constexpr int kMaxBagNesting = 4;

struct BagContents {
    std::vector<EvpPkeyPtr> keys;
    std::vector<X509Ptr> certificates;
};

// The password as PKCS12_parse uses it: the MAC decides whether an empty text means no
// password or the empty password. Nothing when the MAC does not verify.
std::optional<const char*> MacVerifiedPassword(PKCS12* pkcs12, const std::string& password) {
    if (password.empty()) {
        if (PKCS12_verify_mac(pkcs12, nullptr, 0) == 1) {
            return nullptr;
        }
        if (PKCS12_verify_mac(pkcs12, "", 0) == 1) {
            return "";
        }
        return std::nullopt;
    }
    if (PKCS12_verify_mac(pkcs12, password.c_str(), -1) != 1) {
        return std::nullopt;
    }
    return password.c_str();
}

// The key count is checked before a key is added, so a file with more keys than kMaxPkcs12Keys
// fails as a whole. Top-level bags are at depth 0, so nesting past depth 4 fails.
bool ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int depth,
              BagContents& contents) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        const int nid = PKCS12_SAFEBAG_get_nid(bag);
        if ((nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) &&
            contents.keys.size() >= static_cast<size_t>(kMaxPkcs12Keys)) {
            return false;
        }
        switch (nid) {
            case NID_keyBag: {
                EvpPkeyPtr key(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
                if (!key) {
                    return false;
                }
                contents.keys.push_back(std::move(key));
                break;
            }
            case NID_pkcs8ShroudedKeyBag: {
                // A wrong password or a corrupt bag yields a null info, and the whole read fails.
                const Pkcs8Ptr info(PKCS12_decrypt_skey(bag, password, -1));
                EvpPkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
                if (!key) {
                    return false;
                }
                contents.keys.push_back(std::move(key));
                break;
            }
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
                    break;  // SDSI certificates are not ours to keep
                }
                X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
                if (!certificate) {
                    return false;
                }
                contents.certificates.push_back(std::move(certificate));
                break;
            }
            case NID_safeContentsBag:
                if (depth >= kMaxBagNesting ||
                    !ReadBags(PKCS12_SAFEBAG_get0_safes(bag), password, depth + 1, contents)) {
                    return false;
                }
                break;
            default:
                break;  // CRL and secret bags carry nothing the store keeps
        }
    }
    return true;
}

// Every key and certificate of every safe, decrypting the encrypted ones with the password.
std::optional<BagContents> ReadAllBags(PKCS12* pkcs12, const std::string& password) {
    const std::optional<const char*> pass = MacVerifiedPassword(pkcs12, password);
    if (!pass) {
        return std::nullopt;
    }
    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(pkcs12));
    if (!safes) {
        return std::nullopt;
    }
    BagContents contents;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        SafeBagStackPtr bags;
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(safe));
                break;
            case NID_pkcs7_encrypted:
                bags.reset(PKCS12_unpack_p7encdata(safe, *pass, -1));
                break;
            default:
                continue;  // enveloped safes need a recipient key nobody has here
        }
        if (!bags || !ReadBags(bags.get(), *pass, 0, contents)) {
            return std::nullopt;
        }
    }
    return contents;
}

// Each key goes with the first certificate of its public key; the certificates stay in file
// order, those with a key first.
PfxContents PairKeysWithCertificates(BagContents bags) {
    PfxContents contents;
    std::vector<EvpPkeyPtr> keyOf(bags.certificates.size());
    for (EvpPkeyPtr& key : bags.keys) {
        for (size_t i = 0; i < bags.certificates.size(); ++i) {
            if (!keyOf[i] &&
                EVP_PKEY_eq(X509_get0_pubkey(bags.certificates[i].get()), key.get()) == 1) {
                keyOf[i] = std::move(key);
                break;
            }
        }
    }
    for (size_t i = 0; i < bags.certificates.size(); ++i) {
        if (keyOf[i]) {
            contents.keyed.push_back({std::move(bags.certificates[i]), std::move(keyOf[i])});
        }
    }
    for (X509Ptr& certificate : bags.certificates) {
        if (certificate) {
            contents.others.push_back(std::move(certificate));
        }
    }
    return contents;
}

}  // namespace

std::optional<PfxContents> DecodePfx(std::span<const unsigned char> der,
                                     const std::string& password) {
    const Pkcs12Ptr pkcs12 = DecodePkcs12(der);
    if (!pkcs12) {
        return std::nullopt;
    }
    // The iteration count is checked before any MAC or decryption runs on the structure.
    if (!Pkcs12IterationsWithinLimit(pkcs12.get(), password)) {
        return std::nullopt;
    }
    std::optional<BagContents> bags = ReadAllBags(pkcs12.get(), password);
    // Drops whatever errors OpenSSL queued while parsing, so later OpenSSL error checks in this
    // thread do not see them.
    ERR_clear_error();
    if (!bags) {
        return std::nullopt;
    }
    return PairKeysWithCertificates(std::move(*bags));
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
        // The add calls append to the lists through these pointers, which keep pointing at the
        // owned stacks.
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
    // The MAC uses the same password and iteration count, with a salt that OpenSSL generates.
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
