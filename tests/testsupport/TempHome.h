#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velka::test {

// A fresh temporary folder that serves as $HOME for the lifetime of the object; the previous
// HOME comes back and the folder is removed afterwards. The logger is reset on both ends.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
    std::optional<std::string> previousHome_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
unsigned FileMode(const std::string& path);  // permission bits, or ~0u when missing
std::vector<std::string> FolderEntries(const std::string& folder);  // names, sorted

}  // namespace velka::test
