#pragma once

#include <string>

namespace velka {

// The user's home folder: $HOME, or the password database entry when HOME is unset.
// Empty when neither gives a folder; errorCode (if given) then receives errno or ENOENT.
std::string UserProfileFolder(int* errorCode = nullptr);

// "~/.velkapc": the log folder, the browser's user data and the certificate store live there.
std::string UserDataFolder();

}  // namespace velka
