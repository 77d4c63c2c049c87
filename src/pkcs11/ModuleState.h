#pragma once

// What the module's entry points share: the module of this process with its sessions, and the
// steps every entry point goes through. Each entry point catches everything (nothing crosses
// into the host process) and writes nothing to the terminal or a log. No call waits without a
// bound: the keyring is reached through GuestKeyring, the store's lock with a limit, and no lock
// of the whole process is held across a signature. One Module lives from
// C_Initialize to C_Finalize; calls that are under way when C_Finalize comes keep theirs alive
// until they return.
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pkcs11/GuestKeyring.h"
#include "pkcs11/KeyOperation.h"
#include "pkcs11/OpenedKeys.h"
#include "pkcs11/Token.h"

namespace velka::pkcs11 {

// The token's one slot.
constexpr CK_SLOT_ID kSlotId = 1;

struct Session {
    std::mutex mutex;
    CK_FLAGS flags = CKF_SERIAL_SESSION;
    // A search: the handles found at its start and how far C_FindObjects has gone.
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
    std::unique_ptr<KeyOperation> signing;
    std::unique_ptr<KeyOperation> decrypting;
};

struct Module {
    explicit Module(std::string folder)
        : keyring(std::make_shared<GuestKeyring>(SecretServiceKeyring())),
          token(StoreReader(std::move(folder), keyring)) {}

    std::shared_ptr<SecretKeyring> keyring;
    Token token;
    OpenedKeys keys;
    std::mutex mutex;  // the sessions and the login
    std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    bool loggedIn = false;
};

// The module of this process, if C_Initialize was called in it. After a fork the child sees
// the parent's module as none until it calls C_Initialize itself.
struct Lifecycle {
    std::mutex mutex;
    std::shared_ptr<Module> module;
    pid_t pid = 0;
};

Lifecycle& Life();

// A fork never finds the lifecycle's lock taken by a thread that does not exist in the child.
void RegisterForkHandlers();

std::shared_ptr<Module> Current();

std::shared_ptr<Session> FindSession(Module& module, CK_SESSION_HANDLE handle);

// The table C_GetFunctionList hands out.
CK_FUNCTION_LIST& FunctionList();

// Runs an entry point's body: no exception leaves the module.
template <typename Body>
CK_RV Guarded(Body&& body) noexcept {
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
        const std::shared_ptr<Module> module = Current();
        if (!module) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        return body(*module);
    });
}

// The body with the module and the session (its lock held), or the error that stops it.
template <typename Body>
CK_RV WithSession(CK_SESSION_HANDLE handle, Body&& body) noexcept {
    return WithModule([&](Module& module) -> CK_RV {
        const std::shared_ptr<Session> session = FindSession(module, handle);
        if (!session) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        const std::lock_guard lock(session->mutex);
        return body(module, *session);
    });
}

}  // namespace velka::pkcs11
