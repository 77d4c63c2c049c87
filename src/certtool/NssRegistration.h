#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "certtool/UserNssDatabases.h"
#include "support/UniqueFd.h"

namespace velka {

// Our token's module made known wherever the user's programs look for one: each NSS database of
// the user that exists, through NSS's module API. The databases belong to the user and to every
// program of his that uses them: the module entry is the only thing written to one that a
// program has open (a browser reads it at its next start), one protected by a master password
// is never touched, nothing of the user's own is ever moved, merged or deleted, and the module
// list is checked after each change and put back when it lost an entry.
struct NssRegistration {
    NssLayout layout;
    // The module's absolute path.
    std::string modulePath;
    // The certificates of the user's store: earlier versions copied them into ~/.pki/nssdb, and
    // those copies go once nobody has that database open and the store's own key opens.
    std::vector<std::vector<unsigned char>> storeCertificates;
    // Whether the store's own private key for the certificate opens; asked only for a
    // certificate whose copy was found.
    std::function<bool(const std::vector<unsigned char>&)> storeKeyOpens;
};

// Waits (a bounded time) until no other register or unregister of this user runs and holds the
// turn until the descriptor closes; an invalid one when the turn did not come.
UniqueFd WaitForRegistrationTurn(const NssLayout& layout);

// Makes ~/.pki/nssdb and the XDG database one where that costs the user nothing, before our
// browser engine opens ~/.pki/nssdb: removes the copies earlier versions made there; links
// ~/.pki/nssdb (relative) to the XDG database when only that one exists, and repairs such a
// link of ours that broke; lets a ~/.pki/nssdb that holds nothing of its own give way to that
// link. A ~/.pki/nssdb with anything of the user's stays a database of its own.
// createEngineDatabase: when neither exists, creates ~/.pki/nssdb for the engine. Says what it
// did on out.
void PrepareEngineDatabase(const NssRegistration& registration, bool createEngineDatabase,
                           std::ostream& out);

// Registers (or unregisters) the module in every database of the user that exists. Returns
// false when a database failed (ones with a master password and ones passed over as not the
// user's own do not count).
bool RegisterEverywhere(const NssRegistration& registration, std::ostream& out);
bool UnregisterEverywhere(const NssRegistration& registration, std::ostream& out);

// Lists where the module is registered, the databases passed over and, when ~/.pki/nssdb and the
// XDG database are separate, what that means and what the user can do; the p11-kit module files.
void ShowRegistrations(const NssRegistration& registration, std::ostream& out);

// The p11-kit module file of a per-user install and of the package.
std::vector<std::string> P11KitModuleFiles(const NssLayout& layout);

}  // namespace velka
