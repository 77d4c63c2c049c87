#pragma once

#include <string>

#include "support/UniqueFd.h"

namespace velka {

// Places that hold sensitive data, private to the user: folders 0700, files 0600.
// A failure writes a short note to the log (ERROR); callers learn the outcome from the result.
// None throws.

// What a folder that is already there must be.
enum class ExistingFolder {
    // Any folder, also one reached through a symbolic link; its permissions stay as they are.
    Accepted,
    // A folder of our own data: the folder itself, never a link, and made private (0700)
    // again, through the opened folder, when someone opened it up.
    MadePrivate,
};

// Creates the last component of the path with 0700 (its parent must exist) and accepts an
// existing folder as existing says. 0 on success, else the errno of the failure (ENOTDIR for
// something that is not a folder); writes no note, for callers that report on their own.
int MakeProtectedDirectory(const std::string& utf8Path,
                           ExistingFolder existing = ExistingFolder::Accepted);

// The same with ExistingFolder::Accepted, and a note on failure.
bool CreateProtectedDirectory(const std::string& utf8Path);

// Creates or replaces a file (emptied, 0600) and holds it with an exclusive lock. A file that
// someone else holds (created or opened here) is a sharing conflict and fails.
UniqueFd CreateProtectedFile(const std::string& utf8Path);

// Opens an existing regular file (anything else fails at once, also a FIFO) for reading with a
// shared lock: other readers may open it too, a
// writer holding it makes this fail.
UniqueFd OpenProtectedFile(const std::string& utf8Path);

}  // namespace velka
