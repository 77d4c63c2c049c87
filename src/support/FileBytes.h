#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velka {

// The rest of an open file, read up to the size it has when the call starts (less when it
// shrinks meanwhile); nothing when it cannot be read.
std::optional<std::vector<unsigned char>> ReadOpenFile(int fd);

// The whole file at a UTF-8 path; nothing when it cannot be opened or read. A malformed path
// throws TextConversionError.
std::optional<std::vector<unsigned char>> ReadWholeFile(const std::string& path);

// The whole certificate file; empty when the file cannot be opened or the path cannot be
// converted.
std::vector<unsigned char> LoadCertificateFileBytes(const std::string& path);

// Writes all the bytes to the descriptor, again after each partial write; false on an error.
bool WriteAll(int fd, std::span<const unsigned char> bytes);

}  // namespace velka
