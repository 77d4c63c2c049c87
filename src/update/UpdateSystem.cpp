#include "update/UpdateSystem.h"

#include <cerrno>
#include <cstdio>

#include "support/ExecutablePath.h"

namespace velka {

namespace {

int RenameFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

UpdateSystem RealUpdateSystem() {
    UpdateSystem system;
    system.executablePath = &CurrentExePath;
    system.renameFile = &RenameFile;
    system.startExecutable = &StartAndAwaitReport;
    system.reportStarted = &ReportGoodStart;
    return system;
}

}  // namespace velka
