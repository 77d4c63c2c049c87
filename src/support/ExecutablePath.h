#pragma once

#include <string>

namespace velka {

// Path of the running executable (file-system bytes, UTF-8 in practice). Throws FatalError
// when it cannot be read or is longer than the limit.
std::string CurrentExePath();

// The path up to, not including, its last "/". Throws FatalError when there is none.
std::string FolderOfExecutable(const std::string& executablePath);

}  // namespace velka
