#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velka {

// Replaces the file at path with bytes so that a reader, or the file after a crash, holds either
// the old or the new content and never a mix: the bytes go to a private sibling temporary file
// (0600), which is flushed to disk and renamed over the target, and the folder is flushed too.
// beforeRename runs after the temporary file is complete and before the rename (tests use it to
// stop a process at the worst moment). Returns false when any step fails; the target is then
// unchanged and the temporary file removed. errno tells why.
bool ReplaceFileAtomically(const std::string& path, std::span<const unsigned char> bytes,
                           const std::function<void()>& beforeRename = {});

// True for the names of the temporary files ReplaceFileAtomically uses, so that whoever owns a
// folder can sweep away what a crashed writer left behind.
bool IsAtomicTemporaryName(std::string_view fileName);

}  // namespace velka
