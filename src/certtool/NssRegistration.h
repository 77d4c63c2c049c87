#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "certtool/UserNssDatabases.h"

namespace velka {

// Our token's module made known wherever the user's programs look for one: each NSS database of
// the user that exists, through NSS's module API. A database whose browser has it open waits for
// the next run; one protected by a master password is never touched.
struct NssRegistration {
    NssLayout layout;
    // The module's absolute path.
    std::string modulePath;
    // The certificates of the user's store: earlier versions copied them into ~/.pki/nssdb, and
    // those copies go.
    std::vector<std::vector<unsigned char>> storeCertificates;
};

// Makes ~/.pki/nssdb and the XDG database one, before our browser engine opens ~/.pki/nssdb:
// removes the copies earlier versions made there; links ~/.pki/nssdb to the XDG database when
// only that one exists; merges a separate ~/.pki/nssdb into the XDG database, puts it aside
// under a dated name and links it. createEngineDatabase: when neither exists, creates
// ~/.pki/nssdb for the engine. Says what it did on out.
void PrepareEngineDatabase(const NssRegistration& registration, bool createEngineDatabase,
                           std::ostream& out);

// Registers (or unregisters) the module in every database of the user that exists. Returns
// false when a database failed (waiting ones and ones with a master password do not count).
bool RegisterEverywhere(const NssRegistration& registration, std::ostream& out);
bool UnregisterEverywhere(const NssRegistration& registration, std::ostream& out);

// Lists where the module is registered, which databases wait and the p11-kit module files.
void ShowRegistrations(const NssRegistration& registration, std::ostream& out);

// The p11-kit module file of a per-user install and of the package.
std::vector<std::string> P11KitModuleFiles(const NssLayout& layout);

}  // namespace velka
