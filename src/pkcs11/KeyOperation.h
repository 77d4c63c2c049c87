#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "support/OpenSslPtr.h"

namespace velka::pkcs11 {

// The mechanisms the token offers, in the order C_GetMechanismList lists them.
const std::vector<CK_MECHANISM_TYPE>& SupportedMechanisms();

// Nothing for a mechanism the token does not offer.
std::optional<CK_MECHANISM_INFO> MechanismInfo(CK_MECHANISM_TYPE type);

// One signing or decryption with one private key, through OpenSSL in the module's own library
// context. The operation holds a reference to the opened key, which the module may keep for the
// next operations.
class KeyOperation {
  public:
    enum class Purpose { Sign, Decrypt };

    // What a mechanism with its parameters asks for, checked against the key before the key is
    // opened: CKR_MECHANISM_INVALID for one the token does not offer for the purpose,
    // CKR_KEY_TYPE_INCONSISTENT for one of the other key type, CKR_MECHANISM_PARAM_INVALID for
    // parameters it cannot take. keyBytes: the RSA modulus or the EC order length in bytes.
    struct Plan;
    static CK_RV Prepare(Purpose purpose, const CK_MECHANISM& mechanism, CK_KEY_TYPE keyType,
                         size_t keyBytes, std::shared_ptr<const Plan>& plan);

    // The operation on the opened key; CKR_KEY_TYPE_INCONSISTENT or CKR_DEVICE_ERROR when
    // OpenSSL does not take it.
    static CK_RV Start(std::shared_ptr<const Plan> plan, EvpPkeyPtr key,
                       std::unique_ptr<KeyOperation>& operation);

    ~KeyOperation();
    KeyOperation(const KeyOperation&) = delete;
    KeyOperation& operator=(const KeyOperation&) = delete;

    Purpose OperationPurpose() const;

    // Another part of the data to sign or decrypt.
    CK_RV Update(std::span<const unsigned char> data);
    // Whether a part came through Update: a single-part call cannot end the operation then.
    bool Updated() const { return updated_; }

    // The output of the operation over all data given, with the standard's two calls: a null
    // output asks for the length, a buffer too small answers CKR_BUFFER_TOO_SMALL with it; in
    // both cases done stays false and the operation goes on. Otherwise done is true: the
    // operation is over, with its output or its error. data: the data of a single-part call.
    CK_RV Finish(std::span<const unsigned char> data, CK_BYTE_PTR output, CK_ULONG_PTR outputLength,
                 bool& done);

  private:
    KeyOperation() = default;
    CK_RV Sign(std::vector<unsigned char>& signature);
    CK_RV Decrypt(std::span<const unsigned char> input, std::vector<unsigned char>& plain);

    std::shared_ptr<const Plan> plan_;
    EvpPkeyPtr key_;
    EvpMdCtxPtr digest_;               // hashed mechanisms
    std::vector<unsigned char> data_;  // raw mechanisms: the data so far (wiped)
    size_t outputSize_ = 0;            // a signature's length, a decryption's upper bound
    bool updated_ = false;
};

}  // namespace velka::pkcs11
