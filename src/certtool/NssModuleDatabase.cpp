/*
 * Opens one NSS database as its own NSS init context, holds the database's internal key slot, and
 * works on the module list and the token through NSS calls. The constructor refuses when NSS is
 * already initialised and records any failure in error_. It sets open_ only after both the context
 * and the slot exist. The public methods give their empty or false result when open_ is false or a
 * master password was found. The destructor drops the slot before shutting the context down, and
 * ShutDown lets callers confirm afterwards that NSS left the process.
 */
#include "certtool/NssModuleDatabase.h"

#include <cert.h>
#include <certdb.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secmod.h>

#include <memory>

#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka {

namespace {

struct SlotFreer {
    void operator()(PK11SlotInfo* slot) const { PK11_FreeSlot(slot); }
};
using SlotPtr = std::unique_ptr<PK11SlotInfo, SlotFreer>;

struct ModuleDestroyer {
    void operator()(SECMODModule* module) const { SECMOD_DestroyModule(module); }
};
using ModulePtr = std::unique_ptr<SECMODModule, ModuleDestroyer>;

struct CertDestroyer {
    void operator()(CERTCertificate* certificate) const { CERT_DestroyCertificate(certificate); }
};
using NssCertPtr = std::unique_ptr<CERTCertificate, CertDestroyer>;

// Uses NSS's symbolic error name, and falls back to the numeric code when NSS has no name for it.
std::string NssError() {
    const PRErrorCode code = PR_GetError();
    const char* name = PR_ErrorToName(code);
    return name != nullptr ? name : "NSS error " + std::to_string(code);
}

// A database protected by a password other than the empty one.
bool NeedsMasterPassword(PK11SlotInfo* slot) {
    // A token with no user password yet, or one already logged in, counts as unprotected.
    // Otherwise the empty password is tried, and only its rejection means a real master password.
    return PK11_NeedLogin(slot) && !PK11_NeedUserInit(slot) && !PK11_IsLoggedIn(slot, nullptr) &&
           PK11_CheckUserPassword(slot, "") != SECSuccess;
}

}  // namespace

struct NssModuleDatabase::Handles {
    NSSInitContext* context = nullptr;
    SlotPtr slot;
};

NssModuleDatabase::NssModuleDatabase(const std::string& folder, Mode mode) : handles_(new Handles) {
    // Any NSS state already in the process is refused rather than joined, because module changes
    // go to the module database NSS was first initialised with.
    if (NSS_IsInitialized()) {
        Fail("NSS is still open on another database");
        return;
    }
    const std::string configDir = "sql:" + folder;
    const PRUint32 flags =
        NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE | (mode == Mode::Read ? NSS_INIT_READONLY : 0);
    handles_->context = NSS_InitContext(configDir.c_str(), "", "", "", nullptr, flags);
    if (handles_->context == nullptr) {
        Fail(NssError());
        return;
    }
    handles_->slot.reset(PK11_GetInternalKeySlot());
    if (!handles_->slot) {
        Fail(NssError());
        return;
    }
    masterPassword_ = NeedsMasterPassword(handles_->slot.get());
    open_ = true;
}

NssModuleDatabase::~NssModuleDatabase() {
    // The slot reference is released before the context shuts down, so this object holds no NSS
    // reference at shutdown.
    handles_->slot.reset();
    if (handles_->context != nullptr) {
        NSS_ShutdownContext(handles_->context);
    }
}

void NssModuleDatabase::Fail(const std::string& what) {
    error_ = what;
}

bool NssModuleDatabase::ShutDown() {
    return !NSS_IsInitialized();
}

std::optional<std::string> NssModuleDatabase::RegisteredPath() const {
    if (!open_) {
        return std::nullopt;
    }
    const ModulePtr module(SECMOD_FindModule(kNssModuleName));
    if (!module) {
        return std::nullopt;
    }
    // A module found without a library name yields an empty path. No real modulePath equals that,
    // so Register then replaces the module.
    return std::string(module->dllName != nullptr ? module->dllName : "");
}

bool NssModuleDatabase::Register(const std::string& modulePath) {
    if (!open_ || masterPassword_) {
        return false;
    }
    // An identical registration is left as it is and nothing is written. A registration with a
    // different path is removed first, so the name is free for the new path.
    if (const std::optional<std::string> held = RegisteredPath()) {
        if (*held == modulePath) {
            return true;
        }
        if (!Unregister()) {
            return false;
        }
    }
    if (SECMOD_AddNewModule(kNssModuleName, modulePath.c_str(), 0, 0) != SECSuccess) {
        Fail(NssError());
        return false;
    }
    return true;
}

bool NssModuleDatabase::Unregister() {
    if (!open_ || masterPassword_) {
        return false;
    }
    int type = 0;
    // No module of our name counts as already unregistered, so unregistering twice succeeds.
    if (!RegisteredPath()) {
        return true;
    }
    if (SECMOD_DeleteModule(kNssModuleName, &type) != SECSuccess) {
        Fail(NssError());
        return false;
    }
    return true;
}

bool NssModuleDatabase::HoldsNothing() const {
    if (!open_ || masterPassword_) {
        return false;
    }
    CERTCertList* certificates = PK11_ListCertsInSlot(handles_->slot.get());
    // A certificate list NSS could not produce counts as not empty, while a missing key list
    // counts as no key.
    const bool noCertificate = certificates != nullptr && CERT_LIST_EMPTY(certificates);
    if (certificates != nullptr) {
        CERT_DestroyCertList(certificates);
    }
    SECKEYPrivateKeyList* keys = PK11_ListPrivKeysInSlot(handles_->slot.get(), nullptr, nullptr);
    const bool noKey = keys == nullptr || PRIVKEY_LIST_END(PRIVKEY_LIST_HEAD(keys), keys);
    if (keys != nullptr) {
        SECKEY_DestroyPrivateKeyList(keys);
    }
    bool noModule = true;
    SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
    // The default module list is walked under its read lock. Any module that is neither internal
    // nor named ours means the database holds something of its own.
    SECMOD_GetReadLock(lock);
    for (SECMODModuleList* entry = SECMOD_GetDefaultModuleList(); entry != nullptr;
         entry = entry->next) {
        const SECMODModule* module = entry->module;
        if (module != nullptr && !module->internal &&
            (module->commonName == nullptr || std::string(module->commonName) != kNssModuleName)) {
            noModule = false;
        }
    }
    SECMOD_ReleaseReadLock(lock);
    return noCertificate && noKey && noModule;
}

NssModuleDatabase::Copies NssModuleDatabase::RemoveMarkedCopies(
    const std::vector<std::vector<unsigned char>>& ders,
    const std::function<bool(const std::vector<unsigned char>&)>& storeKeyOpens) {
    Copies copies;
    if (!open_ || masterPassword_) {
        return copies;
    }
    for (const std::vector<unsigned char>& der : ders) {
        SECItem item{siBuffer, const_cast<unsigned char*>(der.data()),
                     static_cast<unsigned int>(der.size())};
        const NssCertPtr held(PK11_FindCertFromDERCertItem(handles_->slot.get(), &item, nullptr));
        if (!held || held->nickname == nullptr) {
            continue;
        }
        const std::string fingerprint = HexUpper(Sha256(der));
        // Example: a fingerprint starting 3FA2B19C gives the mark " (3FA2B19C)". "Work (3FA2B19C)"
        // matches, but a nickname that is only the mark does not, because something must come
        // before it.
        const std::string mark = " (" + fingerprint.substr(0, 8) + ")";
        const std::string nickname = held->nickname;
        if (nickname.size() <= mark.size() ||
            nickname.compare(nickname.size() - mark.size(), mark.size(), mark) != 0) {
            continue;
        }
        // A copy whose store key does not open stays and is reported as kept, so the user keeps a
        // key that works.
        if (!storeKeyOpens(der)) {
            copies.kept.push_back(fingerprint);
            continue;
        }
        SECKEYPrivateKey* key =
            PK11_FindPrivateKeyFromCert(handles_->slot.get(), held.get(), nullptr);
        if (SEC_DeletePermCertificate(held.get()) != SECSuccess) {
            Fail(NssError());
            // When the delete fails, the error is recorded, the key handle is freed, and the loop
            // goes on with the next certificate.
            if (key != nullptr) {
                SECKEY_DestroyPrivateKey(key);
            }
            continue;
        }
        // The key goes too unless a certificate of the user's still uses it (a renewal with the
        // same key): NSS refuses then, and the key stays.
        if (key != nullptr) {
            PK11_DeleteTokenPrivateKey(key, PR_FALSE);
        }
        copies.removed.push_back(fingerprint);
    }
    return copies;
}

}  // namespace velka
