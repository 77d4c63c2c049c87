// The token's C edge: every function of the standard's 2.40 function list. Each entry point
// catches everything (nothing crosses into the host process), writes nothing to the terminal or
// a log, and starts no thread of its own. One Module lives from C_Initialize to C_Finalize;
// calls that are under way when C_Finalize comes keep theirs alive until they return.
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "certstore/StoreFolder.h"
#include "pkcs11/KeyOperation.h"
#include "pkcs11/Token.h"
#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka::pkcs11 {

namespace {

// The token's single slot. C_GetSlotList lists only this ID, and every entry point that takes a
// slot ID compares it with this value and answers CKR_SLOT_ID_INVALID for any other.
constexpr CK_SLOT_ID kSlotId = 1;
constexpr const char* kManufacturer = "velkapc";
// Pad cuts this label at a UTF-8 character boundary, so a multi-byte character that does not fit
// the 32-byte label field is dropped whole rather than split.
constexpr const char* kTokenLabel = "velkapc 憑證存放區";
constexpr const char* kSlotDescription = "velkapc 憑證存放區 (使用者的憑證)";
constexpr const char* kLibraryDescription = "velkapc certificate store";
constexpr const char* kModel = "certstore";

// Per-session state. WithSession holds this struct's mutex for the whole body of a call, so calls
// on one session run one at a time, while calls on different sessions only share Module::mutex. It
// is held through a shared_ptr, so closing the session while another thread is inside a call only
// drops the map's reference.
struct Session {
    std::mutex mutex;
    // C_OpenSession refuses read/write and parallel sessions, so a session's flags are exactly
    // CKF_SERIAL_SESSION and C_GetSessionInfo reports them unchanged.
    CK_FLAGS flags = CKF_SERIAL_SESSION;
    // A search: the handles found at its start and how far C_FindObjects has gone.
    bool finding = false;
    // A snapshot taken by C_FindObjectsInit. Objects that appear or vanish later do not change a
    // search that is already running.
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
    // The sign and decrypt operations are kept apart, so one of each can be active in a session at
    // once. Null means none is active, and resetting the pointer ends the operation.
    std::unique_ptr<KeyOperation> signing;
    std::unique_ptr<KeyOperation> decrypting;
};

// The state of one initialization. C_Initialize creates it and C_Finalize drops it from the
// lifecycle. Every entry point works on a shared_ptr copy, so the Module is destroyed only after
// the last call still using it has returned.
struct Module {
    explicit Module(std::string folder) : token(StoreReader(std::move(folder))) {}

    Token token;
    // This lock never guards the token. Bodies that take it while WithSession holds a session lock
    // (C_GetSessionInfo, C_Login, C_Logout) set the order session then module. FindSession
    // releases it before the session lock is taken, and the close functions take only this lock,
    // so the reverse order never occurs.
    std::mutex mutex;  // the sessions and the login
    // Login is module-wide: one C_Login affects every session. Closing the last session clears it.
    std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
    // Handles start at 1, because 0 is CK_INVALID_HANDLE, and only grow. A closed handle is never
    // handed out again within one Module.
    CK_SESSION_HANDLE nextSession = 1;
    bool loggedIn = false;
};

// The module of this process, if C_Initialize was called in it. After a fork the child sees
// the parent's module as none until it calls C_Initialize itself.
struct Lifecycle {
    // Guards module and pid. The fork handlers hold it across fork(), so the child never inherits
    // it in a locked state.
    std::mutex mutex;
    std::shared_ptr<Module> module;
    // The process that called C_Initialize. C_Finalize sets it to 0. A forked child has a
    // different getpid(), so Current and C_Finalize treat the inherited module as absent.
    pid_t pid = 0;
};

// A function-local static, built on first use with thread-safe initialization, so entry points
// called from any thread reach the same lifecycle.
Lifecycle& Life() {
    static Lifecycle life;
    return life;
}

// A fork never finds the lifecycle's lock taken by a thread that does not exist in the child.
void RegisterForkHandlers() {
    // Registering only once matters because every registration adds another prepare handler. Two
    // handlers locking the same non-recursive mutex from the forking thread would deadlock the
    // fork. The child's handler can unlock because the thread that locked is the one thread the
    // child keeps.
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork([] { Life().mutex.lock(); }, [] { Life().mutex.unlock(); },
                         [] { Life().mutex.unlock(); });
    });
}

// Returns a copy made under the lifecycle lock. The caller then keeps the module alive without
// holding the lock. It returns null before C_Initialize, after C_Finalize, and in a forked child.
std::shared_ptr<Module> Current() {
    Lifecycle& life = Life();
    const std::lock_guard lock(life.mutex);
    if (!life.module || life.pid != ::getpid()) {
        return nullptr;
    }
    return life.module;
}

// Runs an entry point's body: no exception leaves the module.
template <typename Body>
CK_RV Guarded(Body&& body) noexcept {
    // Entry points are called from C, so no exception may escape. bad_alloc maps to
    // CKR_HOST_MEMORY and anything else to CKR_GENERAL_ERROR. An operation the body left
    // half-changed stays as it was.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The body with the current module, or CKR_CRYPTOKI_NOT_INITIALIZED.
template <typename Body>
CK_RV WithModule(Body&& body) noexcept {
    return Guarded([&]() -> CK_RV {
        // The module is pinned for the whole body. A C_Finalize on another thread during the body
        // only clears the lifecycle's reference, and this call keeps working on the same module.
        const std::shared_ptr<Module> module = Current();
        if (!module) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        return body(*module);
    });
}

// Looks the handle up under Module::mutex and returns a shared copy, releasing the lock before the
// caller takes the session's own lock. A session closed in between stays alive for this one call.
std::shared_ptr<Session> FindSession(Module& module, CK_SESSION_HANDLE handle) {
    const std::lock_guard lock(module.mutex);
    const auto found = module.sessions.find(handle);
    return found == module.sessions.end() ? nullptr : found->second;
}

// The body with the module and the session (its lock held), or the error that stops it.
template <typename Body>
CK_RV WithSession(CK_SESSION_HANDLE handle, Body&& body) noexcept {
    return WithModule([&](Module& module) -> CK_RV {
        const std::shared_ptr<Session> session = FindSession(module, handle);
        if (!session) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        // Taken only after FindSession has released Module::mutex, which keeps the lock order
        // described at Module::mutex.
        const std::lock_guard lock(session->mutex);
        return body(module, *session);
    });
}

// A text in a fixed field: space padded, cut at a character boundary of its UTF-8.
void Pad(unsigned char* field, size_t size, const std::string& text) {
    // Fixed-width fields are space padded and carry no terminating NUL, so the whole field is
    // filled first.
    std::memset(field, ' ', size);
    size_t length = std::min(size, text.size());
    // A byte of the form 10xxxxxx continues a character. For example, with a 32-byte field and a
    // 40-byte text whose byte 32 is such a continuation byte, length steps back until byte
    // `length` starts a character, and only the bytes before that character are copied.
    while (length > 0 && length < text.size() &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    std::memcpy(field, text.data(), length);
}

// The build's version macros serve as the library, hardware and firmware versions alike.
CK_VERSION LibraryVersion() {
    return {VELKA_PKCS11_VERSION_MAJOR, VELKA_PKCS11_VERSION_MINOR};
}

// The two-call convention of a list: a null list asks for the count.
template <typename T>
CK_RV ReturnList(const std::vector<T>& items, T* list, CK_ULONG_PTR count) {
    // A null count pointer makes both the query and the copy impossible.
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The first of the two calls: only the count is reported.
    if (list == nullptr) {
        *count = items.size();
        return CKR_OK;
    }
    // With room for 1 and 3 items, the count becomes 3 and nothing is copied, so the caller can
    // retry with a larger list.
    if (*count < items.size()) {
        *count = items.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(items.begin(), items.end(), list);
    *count = items.size();
    return CKR_OK;
}

// Maps the key store's answer to a PKCS#11 error. A locked keyring becomes CKR_USER_NOT_LOGGED_IN,
// and a key that has gone missing reads as an invalid handle. Every other outcome, including a
// value outside the enum, falls through to CKR_DEVICE_ERROR.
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

// Sets up a signing or decryption with the private key behind the handle: checks the key and
// the mechanism first, then opens the key for this operation only.
CK_RV StartOperation(Module& module, KeyOperation::Purpose purpose, CK_MECHANISM_PTR mechanism,
                     CK_OBJECT_HANDLE keyHandle, std::unique_ptr<KeyOperation>& operation) {
    // CatchUp runs before the handle is resolved, as in every entry point here that reads token
    // objects.
    module.token.CatchUp();
    const std::optional<TokenObject> key = module.token.Object(keyHandle);
    // Certificates and unknown handles stop here. A public key passes this check but is refused
    // just below.
    if (!key || (key->objectClass != CKO_PRIVATE_KEY && key->objectClass != CKO_PUBLIC_KEY)) {
        return CKR_KEY_HANDLE_INVALID;
    }
    const CK_ATTRIBUTE_TYPE permission =
        purpose == KeyOperation::Purpose::Sign ? CKA_SIGN : CKA_DECRYPT;
    const auto allowed = key->attributes.find(permission);
    // The permission must be stored as exactly one byte equal to CK_TRUE. A missing attribute,
    // CK_FALSE, or any other encoding gives CKR_KEY_FUNCTION_NOT_PERMITTED, and so does every
    // public key.
    if (key->objectClass != CKO_PRIVATE_KEY || allowed == key->attributes.end() ||
        allowed->second != std::vector<unsigned char>{CK_TRUE}) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    std::shared_ptr<const KeyOperation::Plan> plan;
    // The mechanism is checked against the key's type and size before anything is opened. An
    // unusable mechanism therefore fails without touching the key store or the keyring.
    if (const CK_RV rv =
            KeyOperation::Prepare(purpose, *mechanism, key->keyType, key->keyBytes, plan);
        rv != CKR_OK) {
        return rv;
    }
    // The key is opened anew for each operation. Its outcome decides the error before any OpenSSL
    // work.
    StoreReader::OpenedKey opened = module.token.Reader().OpenKey(key->keyName);
    if (opened.outcome != StoreReader::KeyOutcome::Opened) {
        return OpeningError(opened.outcome);
    }
    // The key file must hold the very key the certificate names.
    const unsigned char* info = key->publicKeyInfo.data();
    const EvpPkeyPtr expected(
        d2i_PUBKEY(nullptr, &info, static_cast<long>(key->publicKeyInfo.size())));
    // EVP_PKEY_eq answers 1 only for a match. A mismatch (0) and a comparison it cannot make
    // (negative) both end in CKR_DEVICE_ERROR, and no operation starts.
    if (!expected || EVP_PKEY_eq(expected.get(), opened.key.get()) != 1) {
        return CKR_DEVICE_ERROR;
    }
    // Start takes over both the plan and the opened key. The operation is then stored in the
    // session's slot through the reference.
    return KeyOperation::Start(std::move(plan), std::move(opened.key), operation);
}

// Ends the operation only when KeyOperation::Finish reports done. A length query or
// CKR_BUFFER_TOO_SMALL keeps it, so the caller can call again with a buffer.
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

// A null pointer yields an empty span whatever length came with it. The callers have already
// refused a null pointer with a non-zero length.
std::span<const unsigned char> DataOf(CK_BYTE_PTR data, CK_ULONG length) {
    return {data, data == nullptr ? 0 : length};
}

// Signing and decrypting go through the same steps; which of the session's two operations a step
// works on is named by its member.
using OperationSlot = std::unique_ptr<KeyOperation> Session::*;

// The shared body of C_SignInit and C_DecryptInit. The slot names which of the session's two
// operations it touches, so signing and decrypting never disturb each other.
CK_RV InitOperation(CK_SESSION_HANDLE handle, OperationSlot slot, KeyOperation::Purpose purpose,
                    CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) noexcept {
    return WithSession(handle, [&](Module& module, Session& session) -> CK_RV {
        std::unique_ptr<KeyOperation>& operation = session.*slot;
        // For example, C_SignInit with a null mechanism while a signing is active ends that
        // signing and answers CKR_OK. With no signing active, it answers CKR_ARGUMENTS_BAD.
        if (mechanism == nullptr) {
            // A null mechanism ends the operation under way, as later versions of the standard
            // allow.
            const bool active = operation != nullptr;
            operation.reset();
            return active ? CKR_OK : CKR_ARGUMENTS_BAD;
        }
        // An operation already running is left untouched. The caller must finish it or end it with
        // a null mechanism first.
        if (operation) {
            return CKR_OPERATION_ACTIVE;
        }
        return StartOperation(module, purpose, mechanism, key, operation);
    });
}

// The whole input at once (input given) or the end of a multi-part operation (input empty).
CK_RV FinishOperation(CK_SESSION_HANDLE handle, OperationSlot slot, CK_BYTE_PTR input,
                      CK_ULONG inputLength, CK_BYTE_PTR output,
                      CK_ULONG_PTR outputLength) noexcept {
    // Serves C_Sign and C_Decrypt, which pass their input, and C_SignFinal and C_DecryptFinal,
    // which pass a null input of length 0.
    return WithSession(handle, [&](Module&, Session& session) -> CK_RV {
        std::unique_ptr<KeyOperation>& operation = session.*slot;
        if (!operation) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // Unusable arguments end the operation, in the same way as the errors that
        // KeyOperation::Finish reports with done set.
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
    // Any failure here, whether bad arguments or an error from Update, ends the operation. A later
    // Final or Update then gets CKR_OPERATION_NOT_INITIALIZED.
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

CK_FUNCTION_LIST& FunctionList();

}  // namespace

}  // namespace velka::pkcs11

using namespace velka::pkcs11;

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    return Guarded([&]() -> CK_RV {
        // A null argument is accepted and takes no threading choice from the caller.
        if (pInitArgs != nullptr) {
            const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
            if (args->pReserved != nullptr) {
                return CKR_ARGUMENTS_BAD;
            }
            // The four mutex callbacks come all together or not at all. For example, giving only
            // CreateMutex and LockMutex counts 2 and is refused.
            const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                              (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
            if (given != 0 && given != 4) {
                return CKR_ARGUMENTS_BAD;
            }
            // Only the system's own locks are used: mutexes of the application alone will not do.
            if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) {
                return CKR_CANT_LOCK;
            }
            // CKF_LIBRARY_CANT_CREATE_OS_THREADS is not refused, although reaching the Secret
            // Service starts threads (a deadline watcher joined before the call returns, and
            // GLib's D-Bus worker): NSS and GnuTLS set it for every module they load, and would
            // lose the token.
        }
        // The handlers are registered before the lifecycle lock is taken here, so a fork racing
        // with this call already sees the handlers in place.
        RegisterForkHandlers();
        Lifecycle& life = Life();
        const std::lock_guard lock(life.mutex);
        const pid_t pid = ::getpid();
        // Only a module created by this same process counts as already initialized.
        if (life.module && life.pid == pid) {
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        if (life.module) {
            // Inherited from the parent of a fork: its locks may be held by threads that do not
            // exist here, so it is left alone rather than torn down.
            new std::shared_ptr<Module>(std::move(life.module));
        }
        // The module, and with it the token over the default store folder, is built under the
        // lifecycle lock. Two racing C_Initialize calls therefore cannot both create one.
        life.module = std::make_shared<Module>(velka::StoreFolder::DefaultPath());
        // The creating process is recorded, so Current and C_Finalize can refuse the module in a
        // forked child.
        life.pid = pid;
        return CKR_OK;
    });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return Guarded([&]() -> CK_RV {
        if (pReserved != nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The module is moved out under the lock but released only when this scope ends, after the
        // lock is dropped. If other calls still hold copies, the last of them destroys it.
        std::shared_ptr<Module> finished;
        {
            Lifecycle& life = Life();
            const std::lock_guard lock(life.mutex);
            if (!life.module || life.pid != ::getpid()) {
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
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
        // The Cryptoki version comes from the header macros the module is built against.
        pInfo->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
        pInfo->flags = 0;
        Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription, kLibraryDescription);
        pInfo->libraryVersion = LibraryVersion();
        return CKR_OK;
    });
}

// Needs no initialization and touches no lifecycle state, so it works before C_Initialize.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *ppFunctionList = &FunctionList();
    return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return WithModule([&](Module&) -> CK_RV {
        // The tokenPresent argument makes no difference: the one slot always holds its token.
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
        // The serial depends only on the store folder's path, so it stays the same across runs for
        // one folder. Only the first 16 hex characters (8 bytes of the SHA-256) fit the 16-byte
        // serial field.
        const std::string serial = velka::HexLower(velka::Sha256(
            std::span(reinterpret_cast<const unsigned char*>(folder.data()), folder.size())));
        CK_ULONG sessions = 0;
        {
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
        // Read/write sessions are refused in C_OpenSession, so their counts and maximum are 0.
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
        // An empty text fills the time field with spaces, since the token reports no clock.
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
        // The list is copied in the order SupportedMechanisms gives it.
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
        // Answers only for mechanisms the token offers. Anything else is CKR_MECHANISM_INVALID,
        // whatever the slot's state.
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
        // Initializing the token is refused for the valid slot. Any other slot is reported as
        // invalid first.
        return slotID != kSlotId ? CKR_SLOT_ID_INVALID : CKR_TOKEN_WRITE_PROTECTED;
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG) {
    // The session is still checked first, so a bad handle answers CKR_SESSION_HANDLE_INVALID
    // before the write-protection answer.
    return WithSession(hSession, [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; });
}

// The application pointer and notify callback are not used, since the token raises no session
// events.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
    return WithModule([&](Module& module) -> CK_RV {
        if (slotID != kSlotId) {
            return CKR_SLOT_ID_INVALID;
        }
        if (phSession == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // Serial sessions are required, and the flag is always set again on the new session below.
        if ((flags & CKF_SERIAL_SESSION) == 0) {
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        }
        if ((flags & CKF_RW_SESSION) != 0) {
            return CKR_TOKEN_WRITE_PROTECTED;
        }
        // The session is built before Module::mutex is taken, so allocation happens outside the
        // lock.
        auto session = std::make_shared<Session>();
        session->flags = CKF_SERIAL_SESSION;
        const std::lock_guard lock(module.mutex);
        // The handle is taken and the map entry added under one lock hold, so two concurrent opens
        // never share a handle.
        const CK_SESSION_HANDLE handle = module.nextSession++;
        module.sessions.emplace(handle, std::move(session));
        *phSession = handle;
        return CKR_OK;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return WithModule([&](Module& module) -> CK_RV {
        // Declared before the lock, so it is destroyed after the lock is released. The session's
        // operations are therefore freed outside Module::mutex, or later by a call that still
        // holds its own copy.
        std::shared_ptr<Session> closed;
        const std::lock_guard lock(module.mutex);
        const auto found = module.sessions.find(hSession);
        if (found == module.sessions.end()) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        closed = std::move(found->second);
        module.sessions.erase(found);
        // Login belongs to the module, and the last session closing ends it.
        if (module.sessions.empty()) {
            module.loggedIn = false;
        }
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return WithModule([&](Module& module) -> CK_RV {
        if (slotID != kSlotId) {
            return CKR_SLOT_ID_INVALID;
        }
        // The whole map is swapped out under the lock, and its sessions are destroyed after the
        // lock is released. A call still inside one of them keeps it alive until that call
        // returns.
        std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> closed;
        const std::lock_guard lock(module.mutex);
        closed.swap(module.sessions);
        module.loggedIn = false;
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return WithSession(hSession, [&](Module& module, Session& session) -> CK_RV {
        if (pInfo == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        bool loggedIn = false;
        {
            const std::lock_guard lock(module.mutex);
            loggedIn = module.loggedIn;
        }
        *pInfo = {};
        pInfo->slotID = kSlotId;
        // Sessions are always read-only. Only the module-wide login decides between the public and
        // user states.
        pInfo->state = loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
        pInfo->flags = session.flags;
        pInfo->ulDeviceError = 0;
        return CKR_OK;
    });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    // Operation state cannot be saved or restored. The session handle is still checked first.
    return WithSession(hSession, [&](Module&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// The token needs no login: a user login is accepted without a PIN, so that a program that
// logs in anyway goes on; the keys themselves open with the user's keyring.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR, CK_ULONG) {
    // The PIN is ignored. A second user login gives CKR_USER_ALREADY_LOGGED_IN even from another
    // session, because login belongs to the module.
    return WithSession(hSession, [&](Module& module, Session&) -> CK_RV {
        switch (userType) {
            case CKU_USER: {
                const std::lock_guard lock(module.mutex);
                if (module.loggedIn) {
                    return CKR_USER_ALREADY_LOGGED_IN;
                }
                module.loggedIn = true;
                return CKR_OK;
            }
            case CKU_SO:
                // The security officer works only in read/write sessions, which this token
                // never opens.
                return CKR_SESSION_READ_ONLY_EXISTS;
            // No operation here asks for a context-specific login, so none is ever waiting for
            // one.
            case CKU_CONTEXT_SPECIFIC:
                return CKR_OPERATION_NOT_INITIALIZED;
            default:
                return CKR_USER_TYPE_INVALID;
        }
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return WithSession(hSession, [&](Module& module, Session&) -> CK_RV {
        // Logging out is module-wide and does not close sessions or operations that are under way.
        const std::lock_guard lock(module.mutex);
        if (!module.loggedIn) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        module.loggedIn = false;
        return CKR_OK;
    });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    // Objects cannot be created, copied or destroyed.
    return WithSession(hSession, [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    return WithSession(hSession, [&](Module& module, Session&) -> CK_RV {
        if (pulSize == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        module.token.CatchUp();
        // For example, an object holding values of 1, 20 and 300 bytes reports 321. Only the
        // values stored in the attribute map are added.
        CK_ULONG size = 0;
        // Visit calls the function only for a known handle and reports whether the handle was
        // found.
        const bool found = module.token.Visit(hObject, [&](const TokenObject& object) {
            for (const auto& [type, value] : object.attributes) {
                size += value.size();
            }
        });
        if (!found) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        *pulSize = size;
        return CKR_OK;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return WithSession(hSession, [&](Module& module, Session&) -> CK_RV {
        // A null template is allowed only with a count of 0, which then answers nothing but still
        // checks the object handle.
        if (pTemplate == nullptr && ulCount != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        module.token.CatchUp();
        CK_RV rv = CKR_OK;
        const bool found = module.token.Visit(hObject, [&](const TokenObject& object) {
            // Every attribute is answered; the result names one of the problems met.
            for (CK_ULONG i = 0; i < ulCount; ++i) {
                CK_ATTRIBUTE& attribute = pTemplate[i];
                CK_RV problem = CKR_OK;
                const auto held = object.attributes.find(attribute.type);
                // Sensitivity is checked first, so a held but sensitive attribute never reveals
                // even its length.
                if (object.sensitive.contains(attribute.type)) {
                    problem = CKR_ATTRIBUTE_SENSITIVE;
                } else if (held == object.attributes.end()) {
                    problem = CKR_ATTRIBUTE_TYPE_INVALID;
                } else if (attribute.pValue == nullptr) {
                    attribute.ulValueLen = held->second.size();
                } else if (attribute.ulValueLen >= held->second.size()) {
                    std::copy(held->second.begin(), held->second.end(),
                              static_cast<unsigned char*>(attribute.pValue));
                    attribute.ulValueLen = held->second.size();
                } else {
                    problem = CKR_BUFFER_TOO_SMALL;
                }
                // For example, a template of a known attribute, an unknown one and a too-small
                // buffer returns CKR_ATTRIBUTE_TYPE_INVALID. Both failing entries get
                // CK_UNAVAILABLE_INFORMATION, and the first is still filled.
                if (problem != CKR_OK) {
                    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    if (rv == CKR_OK) {
                        rv = problem;
                    }
                }
            }
        });
        // An unknown handle overrides the template's results, and the template stays untouched.
        return found ? rv : CKR_OBJECT_HANDLE_INVALID;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                          CK_ULONG) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_TOKEN_WRITE_PROTECTED; });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return WithSession(hSession, [&](Module& module, Session& session) -> CK_RV {
        if (pTemplate == nullptr && ulCount != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        // Only one search may run per session. A second Init, even with a new template, is refused
        // until C_FindObjectsFinal.
        if (session.finding) {
            return CKR_OPERATION_ACTIVE;
        }
        module.token.CatchUp();
        // Matching happens once, here, against the template. Later C_FindObjects calls only hand
        // out the stored handles.
        session.found = module.token.Find(pTemplate, ulCount);
        session.next = 0;
        session.finding = true;
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return WithSession(hSession, [&](Module&, Session& session) -> CK_RV {
        // A null result list is allowed only when no handles are asked for.
        if ((phObject == nullptr && ulMaxObjectCount != 0) || pulObjectCount == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (!session.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        CK_ULONG count = 0;
        // For example, with 5 handles found and a maximum of 2, successive calls return 2, 2, 1
        // and then 0 handles. A count of 0 does not end the search.
        while (count < ulMaxObjectCount && session.next < session.found.size()) {
            phObject[count++] = session.found[session.next++];
        }
        *pulObjectCount = count;
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return WithSession(hSession, [&](Module&, Session& session) -> CK_RV {
        if (!session.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // The snapshot is dropped, and a new search may start.
        session.finding = false;
        session.found.clear();
        session.next = 0;
        return CKR_OK;
    });
}

// Unsupported functions still check initialization and the session handle first, so a bad handle
// reads as such rather than as an unsupported function.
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
    // Decryption runs in the session's decrypting slot and is checked against the key's decrypt
    // permission.
    return InitOperation(hSession, &Session::decrypting, KeyOperation::Purpose::Decrypt, pMechanism,
                         hKey);
}

// A single-part decryption. A null output asks for the plain text's length and leaves the
// operation running.
CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return FinishOperation(hSession, &Session::decrypting, pEncryptedData, ulEncryptedDataLen,
                           pData, pulDataLen);
}

// RSA decryption needs the whole input: the parts are gathered, and the plain text comes at the
// end.
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR, CK_ULONG_PTR pulPartLen) {
    // A null length pointer counts as a bad argument, and the operation ends. The output buffer is
    // never written, and each part reports 0 bytes because all plain text comes from
    // C_DecryptFinal.
    const CK_RV rv = UpdateOperation(hSession, &Session::decrypting, pEncryptedPart,
                                     ulEncryptedPartLen, pulPartLen == nullptr);
    if (rv == CKR_OK) {
        *pulPartLen = 0;
    }
    return rv;
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen) {
    // Ends a multi-part decryption over the parts gathered by C_DecryptUpdate.
    return FinishOperation(hSession, &Session::decrypting, nullptr, 0, pLastPart, pulLastPartLen);
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    // Signing runs in the session's signing slot, separate from any decryption under way.
    return InitOperation(hSession, &Session::signing, KeyOperation::Purpose::Sign, pMechanism,
                         hKey);
}

// A single-part signature. As the header describes, KeyOperation::Finish refuses to end an
// operation here once C_SignUpdate has given a part.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return FinishOperation(hSession, &Session::signing, pData, ulDataLen, pSignature,
                           pulSignatureLen);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    // The length pointer is not involved here, so only the data pointer and its length are
    // checked.
    return UpdateOperation(hSession, &Session::signing, pPart, ulPartLen, false);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
    // Ends a multi-part signing over the parts given to C_SignUpdate.
    return FinishOperation(hSession, &Session::signing, nullptr, 0, pSignature, pulSignatureLen);
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    // Functions never run in parallel with their caller, so there is nothing to query or cancel.
    return WithSession(hSession, [&](Module&, Session&) { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    return WithModule([&](Module&) -> CK_RV {
        // A null slot pointer or a non-null reserved pointer is refused before the flags are
        // looked at.
        if (pSlot == nullptr || pReserved != nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The token never leaves its slot; its contents change without an event.
        return (flags & CKF_DONT_BLOCK) != 0 ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
    });
}

namespace velka::pkcs11 {
namespace {

// A static table whose fields follow CK_FUNCTION_LIST's order: the version first, then one pointer
// per function in the standard's order. A pointer out of place would call the wrong entry point.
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
    // The same table is returned on every call, and callers keep the pointer.
    return list;
}

}  // namespace
}  // namespace velka::pkcs11
