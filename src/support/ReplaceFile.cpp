#include "support/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/FileBytes.h"
#include "support/UniqueFd.h"

namespace velka {

namespace {

constexpr std::string_view kTemporarySuffix = ".XXXXXX";  // mkostemp fills in the X

// The rename itself is only durable once the folder's entry is on disk; a folder that cannot
// be synced (some file systems) is no reason to fail.
void SyncFolder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

}  // namespace

bool ReplaceFileAtomically(const std::string& utf8Path, std::span<const unsigned char> bytes,
                           const std::function<void()>& beforeRename) {
    const size_t slash = utf8Path.rfind('/');
    const std::string folderPrefix =
        slash == std::string::npos ? "" : utf8Path.substr(0, slash + 1);
    const std::string name = utf8Path.substr(folderPrefix.size());
    if (name.empty()) {
        return false;  // names a folder
    }
    std::string temporary = folderPrefix + "." + name + std::string(kTemporarySuffix);
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        return false;
    }
    const bool written = ::fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), bytes) &&
                         ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
    if (written && beforeRename) {
        beforeRename();
    }
    const bool renamed = written && ::rename(temporary.c_str(), utf8Path.c_str()) == 0;
    if (!renamed) {
        ::unlink(temporary.c_str());
        return false;
    }
    SyncFolder(folderPrefix.empty() ? "." : folderPrefix);
    return true;
}

bool IsReplacementTemporaryName(std::string_view fileName) {
    return fileName.size() > 1 + kTemporarySuffix.size() && fileName.front() == '.' &&
           fileName[fileName.size() - kTemporarySuffix.size()] == '.';
}

}  // namespace velka
