#pragma once

#include <string_view>

namespace velka {

// A path that holds a NUL names no file: the system would read it only up to the NUL, so a
// different file than the one named would be touched. Every file call of the core refuses one.
inline bool HoldsNul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

}  // namespace velka
