#pragma once

#include "support/ProductVersion.h"

namespace velka {

// Reads the running executable's version into the process-wide local version text and logs it.
// Throws FatalError with the reason.
void ReadLocalVersion();

}  // namespace velka
