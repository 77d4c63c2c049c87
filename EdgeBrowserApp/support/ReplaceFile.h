#pragma once

#include <span>
#include <string>

namespace velka {

// Writes the bytes to a private (0600) temporary file beside the target, flushes it to disk and
// renames it over the target, so that the target holds either its old or its new content, never
// a part. False when any step fails; the target is then untouched and the temporary file gone.
bool ReplaceFileAtomically(const std::string& utf8Path, std::span<const unsigned char> bytes);

}  // namespace velka
