/*
 * Signing and RSA decryption run here for the token's keys, driven by one table that ties each
 * mechanism to a key type, its flags, an optional hash and an RSA padding. Prepare checks a
 * caller's mechanism and its PSS or OAEP parameters against that table and a key size, giving a
 * shared, read-only Plan. Start binds a Plan to an OpenSSL key, works out the output length, and
 * sets up a streaming digest-sign context for the hashed mechanisms. Update either feeds that
 * context or buffers the input, and Finish follows the standard's length query and retry rules
 * before handing over to Sign or Decrypt. ECDSA results are turned from DER into fixed-length r
 * followed by s.
 */
#include "pkcs11/KeyOperation.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "pkcs11/ModuleCrypto.h"
#include "support/WipeOnExit.h"

namespace velka::pkcs11 {

namespace {

// Key sizes the mechanism information gives, in bits.
constexpr CK_ULONG kRsaMinBits = 1024;
// These limits are what MechanismInfo reports as the minimum and maximum key size: RSA uses the
// modulus size, EC the curve's field size.
constexpr CK_ULONG kRsaMaxBits = 16384;
constexpr CK_ULONG kEcMinBits = 256;
constexpr CK_ULONG kEcMaxBits = 521;

struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_KEY_TYPE keyType;
    CK_FLAGS flags;
    const char* digest;  // the hash of a hashed mechanism; null for a raw one
    int padding;         // RSA padding; 0 for ECDSA
};

// These flags are reported for each ECDSA mechanism: curves over prime fields, given by name, with
// uncompressed points.
constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

// Rows with a null digest are the raw mechanisms, whose input is buffered and signed or decrypted
// whole. Rows with a digest stream into an EVP digest-sign context.
const MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS, CKK_RSA, CKF_SIGN | CKF_DECRYPT, nullptr, RSA_PKCS1_PADDING},
    {CKM_RSA_PKCS_PSS, CKK_RSA, CKF_SIGN, nullptr, RSA_PKCS1_PSS_PADDING},
    {CKM_RSA_PKCS_OAEP, CKK_RSA, CKF_DECRYPT, nullptr, RSA_PKCS1_OAEP_PADDING},
    {CKM_SHA256_RSA_PKCS, CKK_RSA, CKF_SIGN, "SHA256", RSA_PKCS1_PADDING},
    {CKM_SHA384_RSA_PKCS, CKK_RSA, CKF_SIGN, "SHA384", RSA_PKCS1_PADDING},
    {CKM_SHA512_RSA_PKCS, CKK_RSA, CKF_SIGN, "SHA512", RSA_PKCS1_PADDING},
    {CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, CKF_SIGN, "SHA256", RSA_PKCS1_PSS_PADDING},
    {CKM_SHA384_RSA_PKCS_PSS, CKK_RSA, CKF_SIGN, "SHA384", RSA_PKCS1_PSS_PADDING},
    {CKM_SHA512_RSA_PKCS_PSS, CKK_RSA, CKF_SIGN, "SHA512", RSA_PKCS1_PSS_PADDING},
    {CKM_ECDSA, CKK_EC, CKF_SIGN | kEcFlags, nullptr, 0},
    {CKM_ECDSA_SHA256, CKK_EC, CKF_SIGN | kEcFlags, "SHA256", 0},
    {CKM_ECDSA_SHA384, CKK_EC, CKF_SIGN | kEcFlags, "SHA384", 0},
    {CKM_ECDSA_SHA512, CKK_EC, CKF_SIGN | kEcFlags, "SHA512", 0},
};

// A linear scan of the table. A null result means the type is unknown, and Prepare and
// MechanismInfo turn that into CKR_MECHANISM_INVALID.
const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) {
    for (const MechanismEntry& entry : kMechanisms) {
        if (entry.type == type) {
            return &entry;
        }
    }
    return nullptr;
}

// What the token does with a mechanism here: PKCS #1 v1.5 decryption only where OpenSSL rejects
// a bad padding implicitly, since an error for it alone is a padding oracle.
CK_FLAGS FlagsOf(const MechanismEntry& entry) {
    // Only CKF_DECRYPT is dropped, so CKM_RSA_PKCS still signs. Since Prepare checks these same
    // flags, a decryption asked for with it is refused before any key is touched.
    if (entry.type == CKM_RSA_PKCS && !Pkcs1ImplicitRejection()) {
        return entry.flags & ~CKF_DECRYPT;
    }
    return entry.flags;
}

// The hashes PSS and OAEP parameters may name, with the MGF1 that goes with each.
struct HashEntry {
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    const char* digest;
    size_t size;
};

// The size is each hash's output in bytes. Prepare uses it to bound the PSS salt, and Sign uses it
// to check a raw PSS input.
const HashEntry kHashes[] = {
    {CKM_SHA_1, CKG_MGF1_SHA1, "SHA1", 20},      {CKM_SHA224, CKG_MGF1_SHA224, "SHA224", 28},
    {CKM_SHA256, CKG_MGF1_SHA256, "SHA256", 32}, {CKM_SHA384, CKG_MGF1_SHA384, "SHA384", 48},
    {CKM_SHA512, CKG_MGF1_SHA512, "SHA512", 64},
};

// A hash outside this table, or an MGF not paired with one, gives null and then
// CKR_MECHANISM_PARAM_INVALID.
const HashEntry* HashByMechanism(CK_MECHANISM_TYPE hash) {
    for (const HashEntry& entry : kHashes) {
        if (entry.hash == hash) {
            return &entry;
        }
    }
    return nullptr;
}

const HashEntry* HashByMgf(CK_RSA_PKCS_MGF_TYPE mgf) {
    for (const HashEntry& entry : kHashes) {
        if (entry.mgf == mgf) {
            return &entry;
        }
    }
    return nullptr;
}

// Matches a hashed mechanism's digest name against the table, so Prepare can check that the PSS
// parameters name the mechanism's own hash.
const HashEntry* HashByName(const char* digest) {
    for (const HashEntry& entry : kHashes) {
        if (std::strcmp(entry.digest, digest) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

// The length must match the parameter struct exactly. A missing pointer, or a struct of any other
// size, gives null.
template <typename Parameters>
const Parameters* ParametersOf(const CK_MECHANISM& mechanism) {
    if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != sizeof(Parameters)) {
        return nullptr;
    }
    return static_cast<const Parameters*>(mechanism.pParameter);
}

// The EVP_MD form of the setter: the name form fails where a host's default engine took the
// context over.
bool SetMgf1(EVP_PKEY_CTX* context, const char* digest) {
    // A digest that cannot be fetched fails here the same way as a setter that refuses it.
    const EVP_MD* md = ModuleDigest(digest);
    return md != nullptr && EVP_PKEY_CTX_set_rsa_mgf1_md(context, md) == 1;
}

// r and s of a DER ECDSA signature, each padded to the order's length.
bool EcdsaRaw(std::span<const unsigned char> der, size_t half, std::vector<unsigned char>& raw) {
    // For P-256, half is 32, so a 31-byte r gets one leading zero and the result is 64 bytes. A
    // value longer than half makes BN_bn2binpad return -1, and the call fails.
    const unsigned char* p = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (signature == nullptr) {
        return false;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature, &r, &s);
    raw.assign(2 * half, 0);
    const bool ok =
        BN_bn2binpad(r, raw.data(), static_cast<int>(half)) == static_cast<int>(half) &&
        BN_bn2binpad(s, raw.data() + half, static_cast<int>(half)) == static_cast<int>(half);
    // The parsed signature is freed whether or not the padding succeeded.
    ECDSA_SIG_free(signature);
    return ok;
}

}  // namespace

// A Plan is made once by Prepare and never changed afterwards. Start and every step of the
// operation read it through a shared pointer to const.
struct KeyOperation::Plan {
    Purpose purpose = Purpose::Sign;
    const MechanismEntry* mechanism = nullptr;
    // PSS and OAEP: the hash, the MGF1 hash, the salt length; OAEP: the label.
    const HashEntry* hash = nullptr;
    const HashEntry* mgfHash = nullptr;
    int saltLength = 0;
    std::vector<unsigned char> label;
    // The key length in bytes as the caller gave it to Prepare. It bounds the PSS salt and the
    // length of a raw PKCS #1 input.
    size_t keyBytes = 0;
};

const std::vector<CK_MECHANISM_TYPE>& SupportedMechanisms() {
    // Built once, on first use, in the table's order.
    static const std::vector<CK_MECHANISM_TYPE> list = [] {
        std::vector<CK_MECHANISM_TYPE> types;
        for (const MechanismEntry& entry : kMechanisms) {
            types.push_back(entry.type);
        }
        return types;
    }();
    return list;
}

std::optional<CK_MECHANISM_INFO> MechanismInfo(CK_MECHANISM_TYPE type) {
    const MechanismEntry* entry = FindMechanism(type);
    if (entry == nullptr) {
        return std::nullopt;
    }
    CK_MECHANISM_INFO info = {};
    // RSA rows report 1024 to 16384 bits, and EC rows 256 to 521.
    info.ulMinKeySize = entry->keyType == CKK_RSA ? kRsaMinBits : kEcMinBits;
    info.ulMaxKeySize = entry->keyType == CKK_RSA ? kRsaMaxBits : kEcMaxBits;
    info.flags = FlagsOf(*entry);
    return info;
}

CK_RV KeyOperation::Prepare(Purpose purpose, const CK_MECHANISM& mechanism, CK_KEY_TYPE keyType,
                            size_t keyBytes, std::shared_ptr<const Plan>& plan) {
    const MechanismEntry* entry = FindMechanism(mechanism.mechanism);
    // The purpose must be one of the flags the mechanism really has, so OAEP cannot sign, PSS
    // cannot decrypt, and CKM_RSA_PKCS cannot decrypt without implicit rejection.
    if (entry == nullptr ||
        (FlagsOf(*entry) & (purpose == Purpose::Sign ? CKF_SIGN : CKF_DECRYPT)) == 0) {
        return CKR_MECHANISM_INVALID;
    }
    if (entry->keyType != keyType) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    auto made = std::make_shared<Plan>();
    made->purpose = purpose;
    made->mechanism = entry;
    made->keyBytes = keyBytes;
    if (entry->padding == RSA_PKCS1_PSS_PADDING) {
        const auto* parameters = ParametersOf<CK_RSA_PKCS_PSS_PARAMS>(mechanism);
        if (parameters == nullptr) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        made->hash = HashByMechanism(parameters->hashAlg);
        made->mgfHash = HashByMgf(parameters->mgf);
        // The hash the parameters name is the mechanism's own, and the mask uses the same hash.
        if (made->hash == nullptr || made->mgfHash != made->hash ||
            (entry->digest != nullptr && made->hash != HashByName(entry->digest))) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // The encoded message holds the hash, the salt and two more bytes.
        const size_t room = keyBytes >= made->hash->size + 2 ? keyBytes - made->hash->size - 2 : 0;
        if (parameters->sLen > room) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        made->saltLength = static_cast<int>(parameters->sLen);
    } else if (entry->padding == RSA_PKCS1_OAEP_PADDING) {
        const auto* parameters = ParametersOf<CK_RSA_PKCS_OAEP_PARAMS>(mechanism);
        if (parameters == nullptr) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // Unlike PSS, OAEP allows the MGF1 hash to differ from the label hash. A source of 0 is
        // taken as no label.
        made->hash = HashByMechanism(parameters->hashAlg);
        made->mgfHash = HashByMgf(parameters->mgf);
        if (made->hash == nullptr || made->mgfHash == nullptr ||
            (parameters->source != 0 && parameters->source != CKZ_DATA_SPECIFIED) ||
            (parameters->ulSourceDataLen != 0 && parameters->pSourceData == nullptr)) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        if (parameters->ulSourceDataLen != 0) {
            const auto* label = static_cast<const unsigned char*>(parameters->pSourceData);
            // The label is copied into the Plan, so the caller's buffer need not outlive this
            // call.
            made->label.assign(label, label + parameters->ulSourceDataLen);
        }
    } else if (mechanism.ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    plan = std::move(made);
    return CKR_OK;
}

CK_RV KeyOperation::Start(std::shared_ptr<const Plan> plan, EvpPkeyPtr key,
                          std::unique_ptr<KeyOperation>& operation) {
    if (!plan || !key) {
        return CKR_GENERAL_ERROR;
    }
    // This checks the key's real algorithm, not the key type the caller gave to Prepare.
    if (EVP_PKEY_is_a(key.get(), plan->mechanism->keyType == CKK_RSA ? "RSA" : "EC") != 1) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    std::unique_ptr<KeyOperation> made(new KeyOperation());
    made->plan_ = std::move(plan);
    made->key_ = std::move(key);
    const Plan& p = *made->plan_;
    if (p.mechanism->keyType == CKK_EC) {
        // EC output is r and s, each as long as the field in bytes. For P-521, (521 + 7) / 8 = 66,
        // so 132 bytes. RSA output is the modulus length, e.g. 256 bytes for 2048 bits.
        made->outputSize_ =
            2 * ((static_cast<size_t>(EVP_PKEY_get_bits(made->key_.get())) + 7) / 8);
    } else {
        made->outputSize_ = static_cast<size_t>(EVP_PKEY_get_size(made->key_.get()));
    }
    if (p.mechanism->digest != nullptr) {
        made->digest_.reset(EVP_MD_CTX_new());
        EVP_PKEY_CTX* context = nullptr;
        // The key context handed back belongs to digest_. Padding and PSS settings are applied to
        // it before any data is hashed.
        if (!made->digest_ ||
            EVP_DigestSignInit_ex(made->digest_.get(), &context, p.mechanism->digest,
                                  ModuleCrypto(), nullptr, made->key_.get(), nullptr) != 1) {
            return CKR_DEVICE_ERROR;
        }
        // ECDSA rows carry padding 0 and skip the RSA settings.
        if (p.mechanism->padding != 0 &&
            EVP_PKEY_CTX_set_rsa_padding(context, p.mechanism->padding) != 1) {
            return CKR_DEVICE_ERROR;
        }
        if (p.mechanism->padding == RSA_PKCS1_PSS_PADDING &&
            (!SetMgf1(context, p.mgfHash->digest) ||
             EVP_PKEY_CTX_set_rsa_pss_saltlen(context, p.saltLength) != 1)) {
            return CKR_DEVICE_ERROR;
        }
    }
    // operation is set only on success. On every failure path made is dropped, and the caller's
    // pointer is left as it was.
    operation = std::move(made);
    return CKR_OK;
}

KeyOperation::~KeyOperation() {
    // Wipes any input still buffered for a raw signature or a decryption.
    WipeSecret(data_);
}

KeyOperation::Purpose KeyOperation::OperationPurpose() const {
    return plan_->purpose;
}

CK_RV KeyOperation::Update(std::span<const unsigned char> data) {
    updated_ = true;
    if (digest_) {
        return EVP_DigestSignUpdate(digest_.get(), data.data(), data.size()) == 1
                   ? CKR_OK
                   : CKR_DEVICE_ERROR;
    }
    // Raw mechanisms and decryption take the whole input at the end; it is wiped with the
    // operation.
    std::vector<unsigned char> grown;
    // The buffers are merged into a fresh vector and the old one is wiped. A plain append could
    // reallocate and leave an unwiped copy of the earlier input.
    grown.reserve(data_.size() + data.size());
    grown.assign(data_.begin(), data_.end());
    grown.insert(grown.end(), data.begin(), data.end());
    WipeSecret(data_);
    data_ = std::move(grown);
    return CKR_OK;
}

CK_RV KeyOperation::Finish(std::span<const unsigned char> data, CK_BYTE_PTR output,
                           CK_ULONG_PTR outputLength, bool& done) {
    // done tells the caller whether the operation has ended. It stays false for a length query or
    // a buffer that is too small, so the same call can be made again.
    done = false;
    if (outputLength == nullptr) {
        done = true;
        return CKR_ARGUMENTS_BAD;
    }
    if (plan_->purpose == Purpose::Decrypt) {
        // A length query gets the modulus length, which no plaintext exceeds.
        if (output == nullptr) {
            *outputLength = outputSize_;
            return CKR_OK;
        }
        std::vector<unsigned char> plain;
        const WipeOnExit wipe(plain);
        std::vector<unsigned char> input(data_.begin(), data_.end());
        input.insert(input.end(), data.begin(), data.end());
        const CK_RV rv = Decrypt(input, plain);
        // The check comes after decrypting, since the plaintext's length is known only then. done
        // stays false and the buffered data is kept, so a retry decrypts again.
        if (rv == CKR_OK && *outputLength < plain.size()) {
            *outputLength = plain.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        // A decryption failure also ends the operation.
        done = true;
        if (rv == CKR_OK) {
            std::copy(plain.begin(), plain.end(), output);
            *outputLength = plain.size();
        }
        return rv;
    }
    if (output == nullptr) {
        *outputLength = outputSize_;
        return CKR_OK;
    }
    // The length is checked before signing, because EVP_DigestSignFinal uses up the digest state.
    // A retry with a larger buffer still finds the operation whole.
    if (*outputLength < outputSize_) {
        *outputLength = outputSize_;
        return CKR_BUFFER_TOO_SMALL;
    }
    done = true;
    // Data passed to the final call is taken in through Update, like earlier parts.
    if (!data.empty()) {
        const CK_RV rv = Update(data);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    std::vector<unsigned char> signature;
    const CK_RV rv = Sign(signature);
    if (rv == CKR_OK) {
        std::copy(signature.begin(), signature.end(), output);
        *outputLength = signature.size();
    }
    return rv;
}

CK_RV KeyOperation::Sign(std::vector<unsigned char>& signature) {
    const Plan& p = *plan_;
    std::vector<unsigned char> produced;
    size_t length = 0;
    if (digest_) {
        // The first call only reports the signature's maximum length; the second call writes it
        // and sets the real length.
        if (EVP_DigestSignFinal(digest_.get(), nullptr, &length) != 1) {
            return CKR_DEVICE_ERROR;
        }
        produced.resize(length);
        if (EVP_DigestSignFinal(digest_.get(), produced.data(), &length) != 1) {
            return CKR_DEVICE_ERROR;
        }
    } else {
        // The raw mechanisms sign what they are given: a DigestInfo (or other data short enough)
        // for PKCS #1, the hash itself for PSS and ECDSA.
        if (p.mechanism->padding == RSA_PKCS1_PADDING && data_.size() + 11 > p.keyBytes) {
            return CKR_DATA_LEN_RANGE;
        }
        // A raw PSS input must be exactly one hash long, e.g. 32 bytes for SHA-256.
        if (p.mechanism->padding == RSA_PKCS1_PSS_PADDING && data_.size() != p.hash->size) {
            return CKR_DATA_LEN_RANGE;
        }
        if (p.mechanism->keyType == CKK_EC && data_.empty()) {
            return CKR_DATA_LEN_RANGE;
        }
        const EvpPkeyCtxPtr context(
            EVP_PKEY_CTX_new_from_pkey(ModuleCrypto(), key_.get(), nullptr));
        if (!context || EVP_PKEY_sign_init(context.get()) != 1) {
            return CKR_DEVICE_ERROR;
        }
        if (p.mechanism->padding != 0 &&
            EVP_PKEY_CTX_set_rsa_padding(context.get(), p.mechanism->padding) != 1) {
            return CKR_DEVICE_ERROR;
        }
        // The signature hash is set so that OpenSSL checks the input length and encodes PSS with
        // the hash the parameters named.
        if (p.mechanism->padding == RSA_PKCS1_PSS_PADDING &&
            (ModuleDigest(p.hash->digest) == nullptr ||
             EVP_PKEY_CTX_set_signature_md(context.get(), ModuleDigest(p.hash->digest)) != 1 ||
             !SetMgf1(context.get(), p.mgfHash->digest) ||
             EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), p.saltLength) != 1)) {
            return CKR_DEVICE_ERROR;
        }
        if (EVP_PKEY_sign(context.get(), nullptr, &length, data_.data(), data_.size()) != 1) {
            return CKR_DEVICE_ERROR;
        }
        produced.resize(length);
        if (EVP_PKEY_sign(context.get(), produced.data(), &length, data_.data(), data_.size()) !=
            1) {
            return CKR_DEVICE_ERROR;
        }
    }
    produced.resize(length);
    // ECDSA comes out as DER and is rewritten as r followed by s, each outputSize_ / 2 bytes.
    if (p.mechanism->keyType == CKK_EC) {
        return EcdsaRaw(produced, outputSize_ / 2, signature) ? CKR_OK : CKR_DEVICE_ERROR;
    }
    signature = std::move(produced);
    return CKR_OK;
}

CK_RV KeyOperation::Decrypt(std::span<const unsigned char> input,
                            std::vector<unsigned char>& plain) {
    const Plan& p = *plan_;
    // An RSA ciphertext must be exactly as long as the modulus, e.g. 256 bytes for a 2048-bit key.
    if (input.size() != outputSize_) {
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(ModuleCrypto(), key_.get(), nullptr));
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), p.mechanism->padding) != 1) {
        return CKR_DEVICE_ERROR;
    }
    if (p.mechanism->padding == RSA_PKCS1_PADDING) {
        // Offered only with implicit rejection (Prepare); asked for explicitly all the same.
        unsigned int implicitRejection = 1;
        const OSSL_PARAM parameters[] = {
            OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
            OSSL_PARAM_construct_end()};
        // If implicit rejection is not available, or cannot be set, decryption is refused rather
        // than run without it.
        if (!Pkcs1ImplicitRejection() || EVP_PKEY_CTX_set_params(context.get(), parameters) != 1) {
            return CKR_MECHANISM_INVALID;
        }
    }
    if (p.mechanism->padding == RSA_PKCS1_OAEP_PADDING) {
        if (ModuleDigest(p.hash->digest) == nullptr ||
            EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), ModuleDigest(p.hash->digest)) != 1 ||
            !SetMgf1(context.get(), p.mgfHash->digest)) {
            return CKR_DEVICE_ERROR;
        }
        if (!p.label.empty()) {
            // set0 takes the buffer over only if it succeeds, so a copy is handed over, and the
            // copy is freed here when the call fails.
            auto* label =
                static_cast<unsigned char*>(OPENSSL_memdup(p.label.data(), p.label.size()));
            if (label == nullptr ||
                EVP_PKEY_CTX_set0_rsa_oaep_label(context.get(), label,
                                                 static_cast<int>(p.label.size())) != 1) {
                OPENSSL_free(label);
                return CKR_DEVICE_ERROR;
            }
        }
    }
    // The buffer is sized to the modulus length first, then trimmed to the length the decryption
    // reports.
    size_t length = outputSize_;
    plain.assign(length, 0);
    // Every decryption failure is reported with the same code.
    if (EVP_PKEY_decrypt(context.get(), plain.data(), &length, input.data(), input.size()) != 1) {
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    plain.resize(length);
    return CKR_OK;
}

}  // namespace velka::pkcs11
