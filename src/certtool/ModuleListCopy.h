#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velka {

// A copy of a database's module list (pkcs11.txt) taken before a change. NSS rewrites that file
// with no lock and no check of its writes: a full disk or another writer at the same moment
// leaves a list without the user's modules. After the change the copy tells whether every module
// that was there still is, and puts the file back when not.
class ModuleListCopy {
  public:
    // Nothing (with why in reason) when the file is there but is no regular file of the user's
    // own of a sane size: such a database is not changed. A missing file makes an empty copy.
    static std::optional<ModuleListCopy> Take(const std::string& folder, std::string& reason);

    // The modules (name and library) of the copy that the file now lacks, ours (ourName) left
    // out; and ours when it is now listed more than once.
    std::vector<std::string> Lost(const std::string& ourName) const;

    // Writes the copy back over the file (atomically, keeping its mode).
    bool PutBack() const;

  private:
    std::string path_;
    bool existed_ = false;
    std::string text_;
};

}  // namespace velka
