// The standard's object management and object search: the token's objects are read only.
#include <p11-kit/pkcs11.h>

#include "pkcs11/ModuleState.h"

using namespace velka::pkcs11;

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    // Even a refused write first checks the module and the session, so a bad handle reports
    // CKR_SESSION_HANDLE_INVALID rather than the write refusal.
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
        CK_ULONG size = 0;
        // The size is the sum of the attribute values' byte lengths, with types not counted:
        // values of 4, 32 and 256 bytes give 292.
        const bool found = module.token.Visit(hObject, [&](const TokenObject& object) {
            for (const auto& [type, value] : object.attributes) {
                size += value.size();
            }
        });
        // Visit's false answer means no object has this handle.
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
        // A null template with a zero count is allowed; for a known object it answers CKR_OK.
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
                // Sensitivity is checked first, so a sensitive type reports
                // CKR_ATTRIBUTE_SENSITIVE even when the object holds no value for it.
                if (object.sensitive.contains(attribute.type)) {
                    problem = CKR_ATTRIBUTE_SENSITIVE;
                } else if (held == object.attributes.end()) {
                    problem = CKR_ATTRIBUTE_TYPE_INVALID;
                } else if (attribute.pValue == nullptr) {
                    // A null buffer only asks for the length; that is not a problem and leaves rv
                    // unchanged.
                    attribute.ulValueLen = held->second.size();
                } else if (attribute.ulValueLen >= held->second.size()) {
                    std::copy(held->second.begin(), held->second.end(),
                              static_cast<unsigned char*>(attribute.pValue));
                    attribute.ulValueLen = held->second.size();
                } else {
                    problem = CKR_BUFFER_TOO_SMALL;
                }
                if (problem != CKR_OK) {
                    // Only the first problem becomes the result: an attribute that is sensitive,
                    // then one whose buffer is too small, together give CKR_ATTRIBUTE_SENSITIVE.
                    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    if (rv == CKR_OK) {
                        rv = problem;
                    }
                }
            }
        });
        // An unknown handle outranks any attribute problem.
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
        // A session runs one search at a time; C_FindObjectsFinal must end it before another can
        // start.
        if (session.finding) {
            return CKR_OPERATION_ACTIVE;
        }
        module.token.CatchUp();
        // The handles are fixed here, and C_FindObjects only walks this list without catching up
        // with the store again.
        session.found = module.token.Find(pTemplate, ulCount);
        session.next = 0;
        session.finding = true;
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return WithSession(hSession, [&](Module&, Session& session) -> CK_RV {
        // A null output array is allowed only when asking for zero objects; the count is then 0
        // and the search does not advance.
        if ((phObject == nullptr && ulMaxObjectCount != 0) || pulObjectCount == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (!session.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        CK_ULONG count = 0;
        // Each call resumes at next, and an exhausted list still answers CKR_OK with a count of 0:
        // five matches read three at a time give 3, then 2, then 0.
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
        session.finding = false;
        // Clearing the list and cursor leaves the session ready for a fresh C_FindObjectsInit.
        session.found.clear();
        session.next = 0;
        return CKR_OK;
    });
}
