#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velka {

// Writes the bytes to a temporary file beside the target, flushes it to disk and renames it over
// the target, so that the target holds either its old or its new content, never a part. All of
// it works from the target's folder opened once, so nothing swapped in along the path meanwhile
// redirects the write. A final symbolic link is followed only where the kernel would follow it
// for us (a link of our own, one in a folder that is not sticky and world-writable, or one of
// that folder's owner): the file it points to is replaced, in that file's folder, and the link
// stays. The new file keeps the old one's mode and, where this process may set it, its owner; a
// new file is private (0600). When the folder takes no new file but the file itself is
// writable, the file is rewritten in place with its old bytes kept in memory and written back on
// any failure. False when any step fails or the path holds a NUL; the target then keeps its old
// content and no temporary file is left. beforeRename runs once the temporary file is complete,
// just before the rename (tests stop a process there to see what a crash at the worst moment
// leaves).
bool ReplaceFileAtomically(const std::string& utf8Path, std::span<const unsigned char> bytes,
                           const std::function<void()>& beforeRename = {});

// True for the name of a temporary file that ReplaceFileAtomically makes, so that the owner of a
// folder can remove what a writer that died before its rename left behind.
bool IsReplacementTemporaryName(std::string_view fileName);

}  // namespace velka
