// The standard's session management (login included) and its parallel function management.
#include <p11-kit/pkcs11.h>

#include "pkcs11/ModuleState.h"

using namespace velka::pkcs11;

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
    return WithModule([&](Module& module) -> CK_RV {
        // The checks run in the order slot, output pointer, flags, so a wrong slot with a null
        // pointer reports the slot.
        if (slotID != kSlotId) {
            return CKR_SLOT_ID_INVALID;
        }
        if (phSession == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // Sessions must be serial and read only; asking for a write session is refused because the
        // token is write protected.
        if ((flags & CKF_SERIAL_SESSION) == 0) {
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        }
        if ((flags & CKF_RW_SESSION) != 0) {
            return CKR_TOKEN_WRITE_PROTECTED;
        }
        auto session = std::make_shared<Session>();
        session->flags = CKF_SERIAL_SESSION;
        // The session is built before the module lock is taken; handles count up from 1, and a
        // closed one is not issued again before the counter wraps.
        const std::lock_guard lock(module.mutex);
        const CK_SESSION_HANDLE handle = module.nextSession++;
        module.sessions.emplace(handle, std::move(session));
        *phSession = handle;
        return CKR_OK;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return WithModule([&](Module& module) -> CK_RV {
        // Declared before the lock, the removed session is destroyed only after the lock is
        // released, and calls already holding it keep it alive.
        std::shared_ptr<Session> closed;
        const std::lock_guard lock(module.mutex);
        const auto found = module.sessions.find(hSession);
        if (found == module.sessions.end()) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        closed = std::move(found->second);
        module.sessions.erase(found);
        // The login belongs to the module, so closing the last session ends it.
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
        // Swapping under the lock empties the table at once, and the old sessions are released
        // after the lock, since closed is declared before it.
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
            // The module lock is taken briefly while the session lock is held; the state is one of
            // the read-only pair because no read/write session exists.
            const std::lock_guard lock(module.mutex);
            loggedIn = module.loggedIn;
        }
        *pInfo = {};
        pInfo->slotID = kSlotId;
        pInfo->state = loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
        pInfo->flags = session.flags;
        pInfo->ulDeviceError = 0;
        return CKR_OK;
    });
}

// Saving and restoring operation state is not supported, but a bad handle is still reported first.
CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// The token needs no login: a user login is accepted without a PIN, so that a program that
// logs in anyway goes on; the keys themselves open with the user's keyring.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR, CK_ULONG) {
    return WithSession(hSession, [&](Module& module, Session&) -> CK_RV {
        switch (userType) {
            case CKU_USER: {
                // The login is shared by every session, so a second user login from any session
                // reports CKR_USER_ALREADY_LOGGED_IN.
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
            case CKU_CONTEXT_SPECIFIC:
                // A context-specific login is answered as though no operation were waiting for
                // one.
                return CKR_OPERATION_NOT_INITIALIZED;
            default:
                return CKR_USER_TYPE_INVALID;
        }
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return WithSession(hSession, [&](Module& module, Session&) -> CK_RV {
        const std::lock_guard lock(module.mutex);
        // A logout from any session ends the login for all of them.
        if (!module.loggedIn) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        module.loggedIn = false;
        return CKR_OK;
    });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    // No function runs in parallel, so both legacy calls answer CKR_FUNCTION_NOT_PARALLEL after
    // the session check.
    return WithSession(hSession, [&](Module&, Session&) { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return WithSession(hSession, [&](Module&, Session&) { return CKR_FUNCTION_NOT_PARALLEL; });
}
