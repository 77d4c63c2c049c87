#pragma once

#include <string>

namespace velka {

// The client's own version text, read from the executable at start; empty until then.
const std::string& LocalVersionText();
void SetLocalVersionText(std::string version);

}  // namespace velka
