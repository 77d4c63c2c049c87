// The standard's general functions and its slot and token management: the module's lifecycle,
// the one slot with its token, the mechanisms, and the table of entry points.
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <optional>
#include <string>

#include "certstore/StoreFolder.h"
#include "pkcs11/ModuleState.h"
#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka::pkcs11 {

namespace {

constexpr const char* kManufacturer = "velkapc";
constexpr const char* kTokenLabel = "velkapc 憑證存放區";
constexpr const char* kSlotDescription = "velkapc 憑證存放區 (使用者的憑證)";
constexpr const char* kLibraryDescription = "velkapc certificate store";
constexpr const char* kModel = "certstore";

// A text in a fixed field: space padded, cut at a character boundary of its UTF-8.
void Pad(unsigned char* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    size_t length = std::min(size, text.size());
    while (length > 0 && length < text.size() &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    std::memcpy(field, text.data(), length);
}

// Reports the module's build version, and also serves as the slot's and token's hardware and
// firmware versions.
CK_VERSION LibraryVersion() {
    return {VELKA_PKCS11_VERSION_MAJOR, VELKA_PKCS11_VERSION_MINOR};
}

// The two-call convention of a list: a null list asks for the count.
template <typename T>
CK_RV ReturnList(const std::vector<T>& items, T* list, CK_ULONG_PTR count) {
    // A null count is refused before anything else, since every branch below writes through it.
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (list == nullptr) {
        *count = items.size();
        return CKR_OK;
    }
    // A list that is too short gets the needed count and no items. For example, a caller asking
    // for mechanisms with room for 8 gets 13 back and CKR_BUFFER_TOO_SMALL.
    if (*count < items.size()) {
        *count = items.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(items.begin(), items.end(), list);
    *count = items.size();
    return CKR_OK;
}

}  // namespace

}  // namespace velka::pkcs11

using namespace velka::pkcs11;

// The module exists only between a successful C_Initialize and C_Finalize made in the same
// process. Life() holds that module and the pid that made it, both under life.mutex.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    return Guarded([&]() -> CK_RV {
        if (pInitArgs != nullptr) {
            const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
            if (args->pReserved != nullptr) {
                return CKR_ARGUMENTS_BAD;
            }
            // Each non-null pointer counts as 1, so the four mutex callbacks must be given all
            // together or not at all.
            const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                              (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
            if (given != 0 && given != 4) {
                return CKR_ARGUMENTS_BAD;
            }
            // Only the system's own locks are used: mutexes of the application alone will not do.
            if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) {
                return CKR_CANT_LOCK;
            }
            // CKF_LIBRARY_CANT_CREATE_OS_THREADS is accepted although the module starts threads
            // (each keyring request runs on one, so that the caller's wait has a bound; GLib's
            // D-Bus has its worker; kept keys have an idle watch): GnuTLS passes it to every
            // module it loads, and answering CKR_NEED_TO_CREATE_THREADS loses the token in
            // every GnuTLS program. None of these threads ever calls back into the host.
        }
        RegisterForkHandlers();
        Lifecycle& life = Life();
        const std::lock_guard lock(life.mutex);
        // Comparing pids separates a second C_Initialize in this process, which the standard
        // refuses, from a first one in a forked child that inherited the parent's module.
        const pid_t pid = ::getpid();
        if (life.module && life.pid == pid) {
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        if (life.module) {
            // Inherited from the parent of a fork: its locks may be held by threads that do not
            // exist here, so it is left alone rather than torn down.
            new std::shared_ptr<Module>(std::move(life.module));
        }
        // The module is built over the default store folder; each later call reaches it through
        // WithModule or WithSession.
        life.module = std::make_shared<Module>(velka::StoreFolder::DefaultPath());
        life.pid = pid;
        return CKR_OK;
    });
}

// A module made by another process (the parent of a fork) counts as not initialized here, the same
// as in C_Initialize.
CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return Guarded([&]() -> CK_RV {
        if (pReserved != nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        std::shared_ptr<Module> finished;
        {
            Lifecycle& life = Life();
            const std::lock_guard lock(life.mutex);
            if (!life.module || life.pid != ::getpid()) {
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
            // The module is moved out under the lock and released only when finished goes out of
            // scope as the lambda returns, so its teardown runs after life.mutex is let go.
            finished = std::move(life.module);
            life.pid = 0;
        }
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return WithModule([&](Module&) -> CK_RV {
        if (pInfo == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *pInfo = {};
        pInfo->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
        pInfo->flags = 0;
        Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription, kLibraryDescription);
        pInfo->libraryVersion = LibraryVersion();
        return CKR_OK;
    });
}

// Not wrapped in WithModule, because a host calls it before C_Initialize; the table it returns
// needs no module.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *ppFunctionList = &FunctionList();
    return CKR_OK;
}

// The tokenPresent flag is ignored: the single slot always reports its token as present, so both
// answers are the same one-item list.
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return WithModule([&](Module&) -> CK_RV {
        return ReturnList(std::vector<CK_SLOT_ID>{kSlotId}, pSlotList, pulCount);
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return WithModule([&](Module& module) -> CK_RV {
        if (slotID != kSlotId) {
            return CKR_SLOT_ID_INVALID;
        }
        if (pInfo == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The token is brought up to date before its slot is described, as C_GetTokenInfo does
        // too.
        module.token.CatchUp();
        *pInfo = {};
        Pad(pInfo->slotDescription, sizeof pInfo->slotDescription, kSlotDescription);
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
        pInfo->flags = CKF_TOKEN_PRESENT;
        pInfo->hardwareVersion = LibraryVersion();
        pInfo->firmwareVersion = LibraryVersion();
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return WithModule([&](Module& module) -> CK_RV {
        if (slotID != kSlotId) {
            return CKR_SLOT_ID_INVALID;
        }
        if (pInfo == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        module.token.CatchUp();
        const std::string& folder = module.token.Reader().Folder();
        // The serial is derived from the store folder's path: the first 16 hex digits of its
        // SHA-256 fill the 16-byte field. The same folder always gives the same serial.
        const std::string serial = velka::HexLower(velka::Sha256(
            std::span(reinterpret_cast<const unsigned char*>(folder.data()), folder.size())));
        CK_ULONG sessions = 0;
        {
            // The session count is copied under module.mutex, and the lock is let go before the
            // struct is filled.
            const std::lock_guard lock(module.mutex);
            sessions = module.sessions.size();
        }
        *pInfo = {};
        Pad(pInfo->label, sizeof pInfo->label, kTokenLabel);
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
        Pad(pInfo->model, sizeof pInfo->model, kModel);
        Pad(pInfo->serialNumber, sizeof pInfo->serialNumber, serial.substr(0, 16));
        // No PIN: the keys open with the user's login keyring, not with anything typed here.
        pInfo->flags = CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
        pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        pInfo->ulSessionCount = sessions;
        // A write-protected token has no read-write sessions, so both of these counts stay 0.
        pInfo->ulMaxRwSessionCount = 0;
        pInfo->ulRwSessionCount = 0;
        pInfo->ulMaxPinLen = 0;
        pInfo->ulMinPinLen = 0;
        pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->hardwareVersion = LibraryVersion();
        pInfo->firmwareVersion = LibraryVersion();
        // The field is filled with spaces only, because no clock is reported.
        Pad(pInfo->utcTime, sizeof pInfo->utcTime, "");
        return CKR_OK;
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
    return WithModule([&](Module&) -> CK_RV {
        if (slotID != kSlotId) {
            return CKR_SLOT_ID_INVALID;
        }
        // The list is the mechanism table in its own order. CKM_RSA_PKCS stays listed even when it
        // cannot decrypt, since it still signs.
        return ReturnList(SupportedMechanisms(), pMechanismList, pulCount);
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return WithModule([&](Module&) -> CK_RV {
        if (slotID != kSlotId) {
            return CKR_SLOT_ID_INVALID;
        }
        if (pInfo == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // Unknown types come back empty and become CKR_MECHANISM_INVALID.
        const std::optional<CK_MECHANISM_INFO> info = MechanismInfo(type);
        if (!info) {
            return CKR_MECHANISM_INVALID;
        }
        *pInfo = *info;
        return CKR_OK;
    });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return WithModule([&](Module&) -> CK_RV {
        // The slot is checked first, so a wrong slot is reported as such rather than as
        // write-protected.
        return slotID != kSlotId ? CKR_SLOT_ID_INVALID : CKR_TOKEN_WRITE_PROTECTED;
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG) {
    // Once WithSession accepts the handle, the answer is always write-protected; the PIN arguments
    // are never read.
    return WithSession(hSession, [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    return WithModule([&](Module&) -> CK_RV {
        if (pSlot == nullptr || pReserved != nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The token never leaves its slot; its contents change without an event.
        return (flags & CKF_DONT_BLOCK) != 0 ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
    });
}

namespace velka::pkcs11 {

// The fields are set by position, so their order must follow the members of CK_FUNCTION_LIST in
// the standard's header. An entry out of place would wire a host's call to the wrong function.
CK_FUNCTION_LIST& FunctionList() {
    static CK_FUNCTION_LIST list = {
        {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
        C_Initialize,
        C_Finalize,
        C_GetInfo,
        C_GetFunctionList,
        C_GetSlotList,
        C_GetSlotInfo,
        C_GetTokenInfo,
        C_GetMechanismList,
        C_GetMechanismInfo,
        C_InitToken,
        C_InitPIN,
        C_SetPIN,
        C_OpenSession,
        C_CloseSession,
        C_CloseAllSessions,
        C_GetSessionInfo,
        C_GetOperationState,
        C_SetOperationState,
        C_Login,
        C_Logout,
        C_CreateObject,
        C_CopyObject,
        C_DestroyObject,
        C_GetObjectSize,
        C_GetAttributeValue,
        C_SetAttributeValue,
        C_FindObjectsInit,
        C_FindObjects,
        C_FindObjectsFinal,
        C_EncryptInit,
        C_Encrypt,
        C_EncryptUpdate,
        C_EncryptFinal,
        C_DecryptInit,
        C_Decrypt,
        C_DecryptUpdate,
        C_DecryptFinal,
        C_DigestInit,
        C_Digest,
        C_DigestUpdate,
        C_DigestKey,
        C_DigestFinal,
        C_SignInit,
        C_Sign,
        C_SignUpdate,
        C_SignFinal,
        C_SignRecoverInit,
        C_SignRecover,
        C_VerifyInit,
        C_Verify,
        C_VerifyUpdate,
        C_VerifyFinal,
        C_VerifyRecoverInit,
        C_VerifyRecover,
        C_DigestEncryptUpdate,
        C_DecryptDigestUpdate,
        C_SignEncryptUpdate,
        C_DecryptVerifyUpdate,
        C_GenerateKey,
        C_GenerateKeyPair,
        C_WrapKey,
        C_UnwrapKey,
        C_DeriveKey,
        C_SeedRandom,
        C_GenerateRandom,
        C_GetFunctionStatus,
        C_CancelFunction,
        C_WaitForSlotEvent,
    };
    // The list is a function-local static, so the pointer C_GetFunctionList hands out stays valid
    // for the life of the process.
    return list;
}

}  // namespace velka::pkcs11
