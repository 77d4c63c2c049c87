/*
 * Turns the byte-level file helpers into whole-text reading and writing for the demo portal,
 * throwing std::runtime_error with the path when either fails.
 */
#include "DemoFiles.h"

#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "support/FileBytes.h"
#include "support/ReplaceFile.h"

namespace velka::demo {

std::string ReadFileText(const std::string& path) {
    const std::optional<std::vector<unsigned char>> bytes = ReadWholeFile(path);
    if (!bytes) {
        throw std::runtime_error("cannot read " + path);
    }
    // Bytes are copied unchanged, so NUL bytes or invalid UTF-8 come back as they are.
    return std::string(bytes->begin(), bytes->end());
}

void WritePrivateFile(const std::string& path, const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (!ReplaceFileAtomically(path, std::span(bytes, text.size()))) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace velka::demo
