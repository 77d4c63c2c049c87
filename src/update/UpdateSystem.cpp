#include "update/UpdateSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/ExecutablePath.h"

namespace velka {

namespace {

int RenameFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool CanWriteFolder(const std::string& folder) {
    // The effective user, as the renames of the update would be made.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

UpdateSystem RealUpdateSystem() {
    UpdateSystem system;
    system.executablePath = &CurrentExePath;
    system.renameFile = &RenameFile;
    system.startExecutable = &StartAndAwaitReport;
    system.reportStarted = &ReportGoodStart;
    system.canWriteFolder = &CanWriteFolder;
    return system;
}

}  // namespace velka
