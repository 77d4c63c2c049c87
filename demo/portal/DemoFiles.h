#pragma once

#include <string>

namespace velka::demo {

// The whole file; throws std::runtime_error when it cannot be read.
std::string ReadFileText(const std::string& path);

// Replaces the file with the text, private to the user (0600), whole or not at all; throws
// std::runtime_error when it cannot be written.
void WritePrivateFile(const std::string& path, const std::string& text);

}  // namespace velka::demo
