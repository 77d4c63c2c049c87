#include "DemoFiles.h"

#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>

#include "support/ReplaceFile.h"

namespace velka::demo {

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WritePrivateFile(const std::string& path, const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (!ReplaceFileAtomically(path, std::span(bytes, text.size()))) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace velka::demo
