#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velka {

// Writes the bytes to a private (0600) temporary file beside the target, flushes it to disk and
// renames it over the target, so that the target holds either its old or its new content, never
// a part. False when any step fails; the target is then untouched and the temporary file gone.
// beforeRename runs once the temporary file is complete, just before the rename (tests stop a
// process there to see what a crash at the worst moment leaves).
bool ReplaceFileAtomically(const std::string& utf8Path, std::span<const unsigned char> bytes,
                           const std::function<void()>& beforeRename = {});

// True for the name of a temporary file that ReplaceFileAtomically makes, so that the owner of a
// folder can remove what a writer that died before its rename left behind.
bool IsReplacementTemporaryName(std::string_view fileName);

}  // namespace velka
