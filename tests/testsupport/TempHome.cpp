/*
 * Gives each test a private HOME. The constructor makes a unique folder under the system temporary
 * directory and points HOME at it. The destructor restores the old value and deletes the folder.
 * The free functions read, write and inspect files there.
 */
#include "TempHome.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/FileBytes.h"
#include "support/Logger.h"

namespace velka::test {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velka-home-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside pattern's own buffer, so afterwards pattern holds the
    // name of the created folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    if (const char* home = std::getenv("HOME")) {
        previousHome_ = home;
    }
    ::setenv("HOME", path_.c_str(), 1);
    Logger::Reset();
}

TempHome::~TempHome() {
    Logger::Reset();
    if (previousHome_) {
        ::setenv("HOME", previousHome_->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    // Every filesystem call below takes an error_code, so the destructor never throws, even if the
    // folder is already gone.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored)) {
            // Adding owner rwx to each folder lets remove_all delete entries inside folders a test
            // left read-only.
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileBytes(const std::string& path) {
    const std::vector<unsigned char> bytes =
        ReadWholeFile(path).value_or(std::vector<unsigned char>{});
    return std::string(bytes.begin(), bytes.end());
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

unsigned FileMode(const std::string& path) {
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        return ~0u;
    }
    // 07777 keeps the permission bits plus setuid, setgid and sticky, so a private file reads as
    // 0600.
    return st.st_mode & 07777;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // Without an error_code, a missing folder throws. Sorting makes the result comparable with a
    // fixed list.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velka::test
