#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velka {

// What the registration finds out about an NSS database folder before it touches it. The
// folders belong to the user and to every program of his that uses them, so each of these is
// asked afresh on every run.

// A folder's identity: two paths that name the same folder (links, bind mounts) are one
// database.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of what path leads to, links followed; nothing when it leads nowhere.
std::optional<FolderIdentity> IdentityOf(const std::string& path);

// Whether both paths lead to the same existing folder.
bool SameFolder(const std::string& first, const std::string& second);

// Why the folder may not be changed as the user's own: it leads out of the home folder, or it or
// a folder on its way from the home folder belongs to someone else or may be written by others
// (a group other than the user's private one included). Empty when it is the user's own.
std::string WhyNotUsersOwn(const std::string& home, const std::string& folder);

// A process (other than this one) that has a file of the folder open; nothing when none of the
// processes this user may look at has.
std::optional<pid_t> ProcessUsingFolder(const std::string& folder);

// Whether the file system of the folder has too little room left for NSS to rewrite its files:
// NSS does not check its writes, so a change on a nearly full disk loses what it rewrites.
bool NearlyFull(const std::string& folder);

// A configuration file of the user's own read as hostile input: opened without following a
// final link and without waiting (a FIFO answers nothing), and read only when it is a regular
// file of the user's own no larger than maxBytes. Nothing otherwise, with why in reason.
std::optional<std::string> ReadUsersConfigFile(const std::string& path, size_t maxBytes,
                                               std::string* reason = nullptr);

}  // namespace velka
