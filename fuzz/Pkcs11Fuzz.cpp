// The token module's entry points as a host program calls them, in any order and with any
// templates, mechanisms, parameters, handles and buffer sizes, over a small store of the run's
// home: an RSA and an EC certificate with their keys in "MY", a CA in "CA", the store key in
// its file (no keyring answers). Every input starts with C_Initialize and ends with C_Finalize.
// The input is a sequence of calls; Pkcs11FuzzInput.h describes its bytes.
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CertFactory.h"
#include "FuzzSupport.h"
#include "Pkcs11FuzzInput.h"
#include "StoreKeyHelpers.h"
#include "certstore/UserCertificateStores.h"
#include "support/Digest.h"

namespace {

using velka::fuzz::Pkcs11Input;

// Fills the run's store once: the RSA user of a fresh chain and an EC user on P-256 issued by the
// same root go into "MY", each through a certificate file imported with "Pa55word", and the
// chain's intermediate goes into "CA". noKeyring is built before the constructor body, so the
// imports already run with no keyring answering, and it lives as long as the static Store.
struct Store {
    Store() {
        velka::UserCertificateStores stores(velka::fuzz::Home() / ".velkapc/certstore");
        const velka::test::TestChain chain = velka::test::MakeChain("RSA User", "1001");
        velka::test::CertSpec ec;
        ec.subject = {{"CN", "EC User"}};
        ec.ecCurve = "P-256";
        ec.isCa = false;
        const velka::test::IssuedCert ecUser = velka::test::MakeCertificate(ec, &chain.root);
        for (const velka::test::IssuedCert* entity : {&chain.user, &ecUser}) {
            velka::test::Pkcs12Spec contents;
            contents.entity = entity;
            const std::string der = velka::test::MakePkcs12(contents);
            const std::vector<unsigned char> bytes(der.begin(), der.end());
            const auto imported = stores.ImportPfx(bytes, "Pa55word", {});
            // A failed import or add aborts at once rather than fuzzing against a store that lacks
            // that certificate.
            if (!imported || !stores.OpenSystemStore(velka::SystemStore::My)
                                  ->AddNewer(imported->Certificates().front())) {
                std::abort();
            }
        }
        stores.OpenSystemStore(velka::SystemStore::Ca)
            ->AddNewer(velka::StoreCertificate(velka::CertDer(chain.intermediate.cert.get())));
    }
    velka::test::NoSessionBus noKeyring;
};

// Without the function table no call can be made, so failure aborts.
CK_FUNCTION_LIST* Functions() {
    CK_FUNCTION_LIST* list = nullptr;
    if (C_GetFunctionList(&list) != CKR_OK) {
        std::abort();
    }
    return list;
}

// A template whose values live in buffers the input sized; values may be absent.
struct Template {
    std::vector<CK_ATTRIBUTE> attributes;
    // Owns the value bytes; returning the Template moves each inner vector without moving its
    // storage, so the pointers in attributes stay valid.
    std::vector<std::vector<unsigned char>> buffers;
};

// Reads up to five attributes, each as a type, a length under 80 and a presence byte, where one
// value in five marks it absent. Output templates get zeroed buffers, input templates take the
// bytes from the input. An absent input value has length 0, while an absent output value keeps its
// length with a null pointer. Example: count byte 13 gives one attribute, length byte 85 gives 5.
Template ReadTemplate(Pkcs11Input& in, bool forOutput) {
    Template out;
    const size_t count = in.Byte() % 6;
    out.buffers.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const CK_ATTRIBUTE_TYPE type = in.AttributeType();
        const size_t length = in.Byte() % 80;
        const bool absent = in.Byte() % 5 == 0;
        out.buffers[i] = forOutput ? std::vector<unsigned char>(length) : in.Bytes(length);
        out.attributes.push_back({type, absent ? nullptr : out.buffers[i].data(),
                                  absent && !forOutput ? 0 : out.buffers[i].size()});
    }
    return out;
}

// A mechanism with parameters of the right size, of a wrong size or none.
struct Mechanism {
    // The parameter structs live inside the object, and pParameter points back into it.
    CK_MECHANISM mechanism{};
    CK_RSA_PKCS_PSS_PARAMS pss{};
    CK_RSA_PKCS_OAEP_PARAMS oaep{};
    std::vector<unsigned char> label;
    std::vector<unsigned char> raw;
};

// The selector byte modulo 4 picks no parameters, PSS, OAEP with a label of up to 15 bytes, or up
// to 47 raw bytes; the mechanism type is read apart, so any mechanism may get any of these. A
// unique_ptr keeps the object in place, since a copy would leave pParameter pointing at the old
// one.
std::unique_ptr<Mechanism> ReadMechanism(Pkcs11Input& in) {
    auto out = std::make_unique<Mechanism>();
    out->mechanism.mechanism = in.MechanismType();
    switch (in.Byte() % 4) {
        case 0:
            break;
        case 1:
            out->pss = {in.HashType(), in.MgfType(), in.Byte()};
            out->mechanism.pParameter = &out->pss;
            out->mechanism.ulParameterLen = sizeof out->pss;
            break;
        case 2:
            out->label = in.Bytes(in.Byte() % 16);
            out->oaep = {in.HashType(), in.MgfType(), CK_ULONG(in.Byte() % 3),
                         out->label.empty() ? nullptr : out->label.data(), out->label.size()};
            out->mechanism.pParameter = &out->oaep;
            out->mechanism.ulParameterLen = sizeof out->oaep;
            break;
        default:
            out->raw = in.Bytes(in.Byte() % 48);
            out->mechanism.pParameter = out->raw.data();
            out->mechanism.ulParameterLen = out->raw.size();
            break;
    }
    return out;
}

// Output buffer: none (a length query) or one of the size the input names.
struct Output {
    std::vector<unsigned char> buffer;
    // Starts at the buffer size; the module may write back the size it reports.
    CK_ULONG length = 0;
    CK_BYTE_PTR Pointer() { return buffer.empty() ? nullptr : buffer.data(); }
};

// Size byte 0 gives no buffer, a length query; any other n gives 4n bytes, so 64 gives 256 and 255
// gives 1020.
Output ReadOutput(Pkcs11Input& in) {
    Output out;
    const unsigned char size = in.Byte();
    out.buffer.resize(size == 0 ? 0 : size * 4);
    out.length = out.buffer.size();
    return out;
}

// Each call reads its arguments in the order they are written, session first.
void Run(CK_FUNCTION_LIST* p, Pkcs11Input& in) {
    // Handles C_OpenSession returned in this input; C_CloseSession leaves them in, so closed
    // handles get reused.
    std::vector<CK_SESSION_HANDLE> sessions;
    // With no open session, or a pick of 250 or more, the byte itself is the handle; otherwise it
    // selects an open one, e.g. pick 7 with two sessions gives sessions[1].
    const auto session = [&] {
        const unsigned char pick = in.Byte();
        return sessions.empty() || pick >= 250 ? CK_SESSION_HANDLE(pick)
                                               : sessions[pick % sessions.size()];
    };
    while (!in.Empty()) {
        // Calls 0 and 19 read no session byte; every other call reads one before its own
        // arguments.
        const unsigned char call = in.Byte() % 20;
        if (call == 0) {
            const CK_FLAGS flags = in.Byte() % 8;
            CK_SESSION_HANDLE opened = 0;
            // Slot 1, flag bits 0 to 7, no notification callback; only successful opens are
            // recorded.
            if (p->C_OpenSession(1, flags, nullptr, nullptr, &opened) == CKR_OK) {
                sessions.push_back(opened);
            }
            continue;
        }
        if (call == 19) {
            p->C_CloseAllSessions(1);
            // Clears the list to match, so picks fall back to raw handle bytes until a session
            // opens.
            sessions.clear();
            continue;
        }
        const CK_SESSION_HANDLE s = session();
        switch (call) {
            case 1:
                p->C_CloseSession(s);
                break;
            case 2: {
                Template t = ReadTemplate(in, false);
                p->C_FindObjectsInit(s, t.attributes.data(), t.attributes.size());
                break;
            }
            case 3: {
                // A maximum of 0 to 16 never exceeds the 16-entry array.
                CK_OBJECT_HANDLE found[16];
                CK_ULONG count = 0;
                p->C_FindObjects(s, found, in.Byte() % 17, &count);
                break;
            }
            case 4:
                p->C_FindObjectsFinal(s);
                break;
            case 5: {
                const CK_OBJECT_HANDLE object = in.Byte() % 16;
                Template t = ReadTemplate(in, true);
                p->C_GetAttributeValue(s, object, t.attributes.data(), t.attributes.size());
                break;
            }
            case 6:
            case 10: {
                const CK_OBJECT_HANDLE key = in.Byte() % 16;
                // One byte in eight sends a null mechanism.
                const bool none = in.Byte() % 8 == 0;
                const std::unique_ptr<Mechanism> m = ReadMechanism(in);
                CK_MECHANISM_PTR mechanism = none ? nullptr : &m->mechanism;
                if (call == 6) {
                    p->C_SignInit(s, mechanism, key);
                } else {
                    p->C_DecryptInit(s, mechanism, key);
                }
                break;
            }
            case 7:
            case 11: {
                // Decryption mostly gets the key's own length, so that the padding is reached.
                const unsigned char length = in.Byte();
                // For decryption an even length byte reads exactly 256 bytes and an odd one that
                // many, e.g. 8 gives 256 and 9 gives 9; signing reads the byte's count.
                std::vector<unsigned char> data =
                    in.Bytes(call == 11 && length % 2 == 0 ? 256 : length);
                Output out = ReadOutput(in);
                if (call == 7) {
                    p->C_Sign(s, data.data(), data.size(), out.Pointer(), &out.length);
                } else {
                    p->C_Decrypt(s, data.data(), data.size(), out.Pointer(), &out.length);
                }
                break;
            }
            case 8:
            case 12: {
                std::vector<unsigned char> data = in.Bytes(in.Byte());
                CK_ULONG length = 0;
                if (call == 8) {
                    p->C_SignUpdate(s, data.data(), data.size());
                } else {
                    // No output buffer is passed, so only the length is asked for.
                    p->C_DecryptUpdate(s, data.data(), data.size(), nullptr, &length);
                }
                break;
            }
            case 9:
            case 13: {
                Output out = ReadOutput(in);
                if (call == 9) {
                    p->C_SignFinal(s, out.Pointer(), &out.length);
                } else {
                    p->C_DecryptFinal(s, out.Pointer(), &out.length);
                }
                break;
            }
            case 14:
                p->C_Login(s, in.Byte() % 4, nullptr, 0);
                break;
            case 15:
                p->C_Logout(s);
                break;
            case 16: {
                CK_SESSION_INFO info;
                CK_TOKEN_INFO token;
                CK_SLOT_INFO slot;
                CK_MECHANISM_INFO mechanism;
                p->C_GetSessionInfo(s, &info);
                p->C_GetTokenInfo(in.Byte() % 3, &token);
                p->C_GetSlotInfo(in.Byte() % 3, &slot);
                p->C_GetMechanismInfo(1, in.MechanismType(), &mechanism);
                break;
            }
            case 17: {
                CK_ULONG size = 0;
                p->C_GetObjectSize(s, in.Byte() % 16, &size);
                break;
            }
            default: {
                CK_MECHANISM_TYPE types[32];
                // count 0 to 32 never exceeds types; an even byte sends a null list to ask only
                // for the count.
                CK_ULONG count = in.Byte() % 33;
                const bool query = in.Byte() % 2 == 0;
                p->C_GetMechanismList(1, query ? nullptr : types, &count);
                break;
            }
        }
    }
}

}  // namespace

// The store is built before the function table, once per process. Each input then runs between
// C_Initialize and C_Finalize; a failure of either aborts, so a sequence that leaves the module
// unable to finalize shows as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Store store;
    static CK_FUNCTION_LIST* const p = Functions();
    if (p->C_Initialize(nullptr) != CKR_OK) {
        std::abort();
    }
    Pkcs11Input in(data, size);
    Run(p, in);
    if (p->C_Finalize(nullptr) != CKR_OK) {
        std::abort();
    }
    return 0;
}
