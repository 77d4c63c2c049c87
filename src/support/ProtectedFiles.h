#pragma once

#include <string>

#include "support/UniqueFd.h"

namespace velka {

// Places that hold sensitive data, private to the user: folders 0700, files 0600.
// A failure writes a short note to the log (ERROR); callers learn the outcome from the result.
// None throws.

// Creates the last component of the path with 0700. An existing folder is success and keeps
// its permissions.
bool CreateProtectedDirectory(const std::string& utf8Path);

// Creates or replaces a file (emptied, 0600) and holds it with an exclusive lock. A file that
// someone else holds (created or opened here) is a sharing conflict and fails.
UniqueFd CreateProtectedFile(const std::string& utf8Path);

// Opens an existing regular file (anything else fails at once, also a FIFO) for reading with a
// shared lock: other readers may open it too, a
// writer holding it makes this fail.
UniqueFd OpenProtectedFile(const std::string& utf8Path);

}  // namespace velka
