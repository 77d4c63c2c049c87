#pragma once

#include <string>

namespace velka {

// The client's own version text, read from the executable at start; empty until then.
const std::wstring& LocalVersionText();
void SetLocalVersionText(std::wstring version);

}  // namespace velka
