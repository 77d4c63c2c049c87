// The standard's cryptographic functions: signing and decryption with the private keys of the
// store; encryption, digests, verification and key management are left to the caller's own
// library.
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "pkcs11/KeyOperation.h"
#include "pkcs11/ModuleCrypto.h"
#include "pkcs11/ModuleState.h"

namespace velka::pkcs11 {

namespace {

CK_RV OpeningError(StoreReader::KeyOutcome outcome) {
    switch (outcome) {
        case StoreReader::KeyOutcome::Opened:
            return CKR_OK;
        case StoreReader::KeyOutcome::Missing:
            return CKR_KEY_HANDLE_INVALID;
        case StoreReader::KeyOutcome::KeyringLocked:
            return CKR_USER_NOT_LOGGED_IN;
        case StoreReader::KeyOutcome::NoStoreKey:
        case StoreReader::KeyOutcome::Unreadable:
        case StoreReader::KeyOutcome::Busy:
            break;
    }
    return CKR_DEVICE_ERROR;
}

// Whether the key object's allowed mechanisms name the mechanism.
bool Allows(const TokenObject& key, CK_MECHANISM_TYPE type) {
    const auto allowed = key.attributes.find(CKA_ALLOWED_MECHANISMS);
    if (allowed == key.attributes.end()) {
        return false;
    }
    const std::vector<unsigned char>& list = allowed->second;
    for (size_t at = 0; at + sizeof(CK_MECHANISM_TYPE) <= list.size();
         at += sizeof(CK_MECHANISM_TYPE)) {
        CK_MECHANISM_TYPE each = 0;
        std::memcpy(&each, list.data() + at, sizeof each);
        if (each == type) {
            return true;
        }
    }
    return false;
}

// The private key under its key name: the one kept from before while the store is unchanged and
// the keyring still unlocked, otherwise opened from the store (and kept). CKR_OK with the key,
// or the error that stops the operation.
CK_RV OpenedKey(Module& module, uint64_t generation, const TokenObject& key, EvpPkeyPtr& opened) {
    bool keyringCheckDue = false;
    opened = module.keys.Find(key.keyName, generation, keyringCheckDue);
    if (opened && keyringCheckDue) {
        switch (module.keyring->State(module.token.Reader().Folder())) {
            case SecretKeyring::ItemState::Unlocked:
            case SecretKeyring::ItemState::Unknown:  // no keyring answers: the file key's case
                module.keys.Confirmed();
                break;
            case SecretKeyring::ItemState::Locked:
                // Locked since: the key goes, and opening it again asks the keyring to unlock.
                module.keys.ForgetAll();
                opened.reset();
                break;
        }
    }
    if (opened) {
        return CKR_OK;
    }
    StoreReader::OpenedKey fresh = module.token.Reader().OpenKey(key.keyName, ModuleCrypto());
    if (fresh.outcome != StoreReader::KeyOutcome::Opened) {
        return OpeningError(fresh.outcome);
    }
    // The key file must hold the very key the certificate names.
    const unsigned char* info = key.publicKeyInfo.data();
    const EvpPkeyPtr expected(d2i_PUBKEY_ex(
        nullptr, &info, static_cast<long>(key.publicKeyInfo.size()), ModuleCrypto(), nullptr));
    if (!expected || EVP_PKEY_eq(expected.get(), fresh.key.get()) != 1) {
        return CKR_DEVICE_ERROR;
    }
    module.keys.Keep(key.keyName, generation, fresh.key.get());
    opened = std::move(fresh.key);
    return CKR_OK;
}

// Sets up a signing or decryption with the private key behind the handle: checks the key and
// the mechanism first, then takes the opened key.
CK_RV StartOperation(Module& module, KeyOperation::Purpose purpose, CK_MECHANISM_PTR mechanism,
                     CK_OBJECT_HANDLE keyHandle, std::unique_ptr<KeyOperation>& operation) {
    const uint64_t generation = module.token.CatchUp();
    const std::optional<TokenObject> key = module.token.Object(keyHandle);
    if (!key || (key->objectClass != CKO_PRIVATE_KEY && key->objectClass != CKO_PUBLIC_KEY)) {
        return CKR_KEY_HANDLE_INVALID;
    }
    const CK_ATTRIBUTE_TYPE permission =
        purpose == KeyOperation::Purpose::Sign ? CKA_SIGN : CKA_DECRYPT;
    const auto allowed = key->attributes.find(permission);
    if (key->objectClass != CKO_PRIVATE_KEY || allowed == key->attributes.end() ||
        allowed->second != std::vector<unsigned char>{CK_TRUE}) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    std::shared_ptr<const KeyOperation::Plan> plan;
    if (const CK_RV rv =
            KeyOperation::Prepare(purpose, *mechanism, key->keyType, key->keyBytes, plan);
        rv != CKR_OK) {
        return rv;
    }
    if (!Allows(*key, mechanism->mechanism)) {
        return CKR_MECHANISM_INVALID;
    }
    EvpPkeyPtr opened;
    if (const CK_RV rv = OpenedKey(module, generation, *key, opened); rv != CKR_OK) {
        return rv;
    }
    return KeyOperation::Start(std::move(plan), std::move(opened), operation);
}

CK_RV Finish(std::unique_ptr<KeyOperation>& operation, std::span<const unsigned char> data,
             CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
    if (!operation) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    bool done = true;
    const CK_RV rv = operation->Finish(data, output, outputLength, done);
    if (done) {
        operation.reset();
    }
    return rv;
}

std::span<const unsigned char> DataOf(CK_BYTE_PTR data, CK_ULONG length) {
    return {data, data == nullptr ? 0 : length};
}

// Signing and decrypting go through the same steps; which of the session's two operations a step
// works on is named by its member.
using OperationSlot = std::unique_ptr<KeyOperation> Session::*;

CK_RV InitOperation(CK_SESSION_HANDLE handle, OperationSlot slot, KeyOperation::Purpose purpose,
                    CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) noexcept {
    return WithSession(handle, [&](Module& module, Session& session) -> CK_RV {
        std::unique_ptr<KeyOperation>& operation = session.*slot;
        if (mechanism == nullptr) {
            // A null mechanism ends the operation under way, as later versions of the standard
            // allow.
            const bool active = operation != nullptr;
            operation.reset();
            return active ? CKR_OK : CKR_ARGUMENTS_BAD;
        }
        if (operation) {
            return CKR_OPERATION_ACTIVE;
        }
        return StartOperation(module, purpose, mechanism, key, operation);
    });
}

// The whole input at once (singlePart: C_Sign, C_Decrypt) or the end of a multi-part operation
// (C_SignFinal, C_DecryptFinal: no input).
CK_RV FinishOperation(CK_SESSION_HANDLE handle, OperationSlot slot, bool singlePart,
                      CK_BYTE_PTR input, CK_ULONG inputLength, CK_BYTE_PTR output,
                      CK_ULONG_PTR outputLength) noexcept {
    return WithSession(handle, [&](Module&, Session& session) -> CK_RV {
        std::unique_ptr<KeyOperation>& operation = session.*slot;
        if (!operation) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // A multi-part operation under way ends only with its final call; a single-part call
        // on it ends it with an error.
        if (singlePart && operation->Updated()) {
            operation.reset();
            return CKR_OPERATION_ACTIVE;
        }
        if ((input == nullptr && inputLength != 0) || outputLength == nullptr) {
            operation.reset();
            return CKR_ARGUMENTS_BAD;
        }
        return Finish(operation, DataOf(input, inputLength), output, outputLength);
    });
}

// One part of a multi-part operation; argumentsBad says the caller's own arguments are unusable.
CK_RV UpdateOperation(CK_SESSION_HANDLE handle, OperationSlot slot, CK_BYTE_PTR part,
                      CK_ULONG partLength, bool argumentsBad) noexcept {
    return WithSession(handle, [&](Module&, Session& session) -> CK_RV {
        std::unique_ptr<KeyOperation>& operation = session.*slot;
        if (!operation) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if ((part == nullptr && partLength != 0) || argumentsBad) {
            operation.reset();
            return CKR_ARGUMENTS_BAD;
        }
        const CK_RV rv = operation->Update(DataOf(part, partLength));
        if (rv != CKR_OK) {
            operation.reset();
        }
        return rv;
    });
}

}  // namespace

}  // namespace velka::pkcs11

using namespace velka::pkcs11;

#define VELKA_NOT_SUPPORTED(name, ...)                                                     \
    CK_RV name(CK_SESSION_HANDLE hSession, __VA_ARGS__) {                                  \
        return WithSession(hSession,                                                       \
                           [&](Module&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; }); \
    }

VELKA_NOT_SUPPORTED(C_EncryptInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VELKA_NOT_SUPPORTED(C_Encrypt, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_EncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_EncryptFinal, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_DigestInit, CK_MECHANISM_PTR)
VELKA_NOT_SUPPORTED(C_Digest, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_DigestUpdate, CK_BYTE_PTR, CK_ULONG)
VELKA_NOT_SUPPORTED(C_DigestKey, CK_OBJECT_HANDLE)
VELKA_NOT_SUPPORTED(C_DigestFinal, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_SignRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VELKA_NOT_SUPPORTED(C_SignRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_VerifyInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VELKA_NOT_SUPPORTED(C_Verify, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
VELKA_NOT_SUPPORTED(C_VerifyUpdate, CK_BYTE_PTR, CK_ULONG)
VELKA_NOT_SUPPORTED(C_VerifyFinal, CK_BYTE_PTR, CK_ULONG)
VELKA_NOT_SUPPORTED(C_VerifyRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VELKA_NOT_SUPPORTED(C_VerifyRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_DigestEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_DecryptDigestUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_SignEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_DecryptVerifyUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_WrapKey, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                    CK_ULONG_PTR)
VELKA_NOT_SUPPORTED(C_SeedRandom, CK_BYTE_PTR, CK_ULONG)
VELKA_NOT_SUPPORTED(C_GenerateRandom, CK_BYTE_PTR, CK_ULONG)
#undef VELKA_NOT_SUPPORTED

#define VELKA_WRITE_PROTECTED(name, ...)                                                  \
    CK_RV name(CK_SESSION_HANDLE hSession, __VA_ARGS__) {                                 \
        return WithSession(hSession,                                                      \
                           [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; }); \
    }

VELKA_WRITE_PROTECTED(C_GenerateKey, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_OBJECT_HANDLE_PTR)
VELKA_WRITE_PROTECTED(C_GenerateKeyPair, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
VELKA_WRITE_PROTECTED(C_UnwrapKey, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                      CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
VELKA_WRITE_PROTECTED(C_DeriveKey, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_OBJECT_HANDLE_PTR)
#undef VELKA_WRITE_PROTECTED

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
    return InitOperation(hSession, &Session::decrypting, KeyOperation::Purpose::Decrypt, pMechanism,
                         hKey);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return FinishOperation(hSession, &Session::decrypting, true, pEncryptedData, ulEncryptedDataLen,
                           pData, pulDataLen);
}

// RSA decryption needs the whole input: the parts are gathered, and the plain text comes at the
// end.
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR, CK_ULONG_PTR pulPartLen) {
    const CK_RV rv = UpdateOperation(hSession, &Session::decrypting, pEncryptedPart,
                                     ulEncryptedPartLen, pulPartLen == nullptr);
    if (rv == CKR_OK) {
        *pulPartLen = 0;
    }
    return rv;
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen) {
    return FinishOperation(hSession, &Session::decrypting, false, nullptr, 0, pLastPart,
                           pulLastPartLen);
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitOperation(hSession, &Session::signing, KeyOperation::Purpose::Sign, pMechanism,
                         hKey);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return FinishOperation(hSession, &Session::signing, true, pData, ulDataLen, pSignature,
                           pulSignatureLen);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return UpdateOperation(hSession, &Session::signing, pPart, ulPartLen, false);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
    return FinishOperation(hSession, &Session::signing, false, nullptr, 0, pSignature,
                           pulSignatureLen);
}
