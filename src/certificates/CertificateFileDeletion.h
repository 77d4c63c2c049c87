#pragma once

#include <string>

#include "status/RequestStatus.h"

namespace velka {

// Removes the file or empty folder at a path given as Big5 text (converted to the file system's
// UTF-8). StatusCode::Success when an entry was removed; StatusCode::DeleteFailed when nothing
// was there or it could not be removed. A path with no UTF-8 form throws the conversion's error.
void DeleteCertificateFile(RequestStatus& status, const std::string& big5Path);

}  // namespace velka
