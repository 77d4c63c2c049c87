/*
 * Builds the UpdateSystem the update really runs with, binding each hook to a system call or to
 * the start-report functions; tests build their own instead. The two rename helpers map success to
 * 0 and failure to the errno value, as the hooks promise.
 */
#include "update/UpdateSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/ExecutablePath.h"

namespace velka {

namespace {

int RenameIn(int folder, const std::string& from, const std::string& to) {
    // errno is read in the same expression, straight after renameat fails, before any other call
    // can change it.
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

// With RENAME_EXCHANGE the call fails when either name is missing, rather than creating one.
int ExchangeIn(int folder, const std::string& first, const std::string& second) {
    return ::renameat2(folder, first.c_str(), folder, second.c_str(), RENAME_EXCHANGE) == 0 ? 0
                                                                                            : errno;
}

}  // namespace

// AT_EACCESS checks the effective user, not the real one. X_OK is needed to reach entries in the
// folder, and W_OK to create and rename them.
bool CanWriteFolder(const std::string& folder) {
    // The effective user, as the renames of the update would be made.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

UpdateSystem RealUpdateSystem() {
    UpdateSystem system;
    // retryWait and startCheckTime keep their default values.
    system.executablePath = &CurrentExePath;
    system.renameFile = &RenameIn;
    system.exchangeFiles = &ExchangeIn;
    system.startExecutable = &StartAndAwaitReport;
    system.reportStarted = &ReportGoodStart;
    system.startConfirmed = &StartWasConfirmed;
    system.canWriteFolder = &CanWriteFolder;
    return system;
}

}  // namespace velka
