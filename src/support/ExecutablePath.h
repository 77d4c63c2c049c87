#pragma once

#include <string>

namespace velka {

// Path of the running executable (file-system bytes, UTF-8 in practice). Throws VelkaException
// when it cannot be read or is longer than the limit.
std::string CurrentExePath();

// The path up to, not including, its last "/". Throws VelkaException when there is none.
std::string FolderOfExecutable(const std::string& executablePath);

// Outside text (a path, a server answer) as wide text for messages and log lines; bytes that
// are not UTF-8 are shown one character each rather than failing the message.
std::wstring WideForMessage(const std::string& text);

}  // namespace velka
