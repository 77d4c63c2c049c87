#pragma once

#include <string>

#include "bridge/BridgeRequest.h"

namespace velka {

// Whether a path or folder the page sends can name a file at all. One that holds a NUL names
// none: the system would read it only up to the NUL and touch another file. Such a path gets
// the request's ERROR line here; the file calls below refuse it too, so the method answers its
// own status for a file it cannot read or write.
bool PagePathNamesAFile(const BridgeRequest& request, const std::string& path);

// For the methods that save a file under a name the page gives: refuses a folder that names no
// file and a name that would leave the folder (see IsBareFileName), before anything is created
// or asked, with one ERROR line and SavePathInvalid. True when the request was refused.
bool RefusesSaveLocation(BridgeRequest& request, const std::string& folder);

}  // namespace velka
