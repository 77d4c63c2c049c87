#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TempHome.h"

// Shared by the fuzz targets: a private temporary home for the whole run, and the input as text.
namespace velka::fuzz {

// The run's home folder ($HOME points there); made on first use, removed at exit.
const test::TempHome& Home();

inline std::string Text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The password of every certificate file the seeds hold.
inline constexpr const char* kSeedPassword = "Pa55word";

}  // namespace velka::fuzz
