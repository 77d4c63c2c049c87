#pragma once

#include <string>

#include "status/Result.h"

namespace velka {

// Removes the file or empty folder at a path given as Big5 text (converted to the file system's
// UTF-8). Succeeds when an entry was removed; StatusCode::DeleteFailed when nothing was there or
// it could not be removed. A path with no UTF-8 form throws the conversion's error.
Outcome DeleteCertificateFile(const std::string& big5Path);

}  // namespace velka
