#pragma once

#include <ctime>
#include <functional>

namespace velka {

// Where "now" comes from, so that behaviour that depends on the time (certificate validity) can
// be tested at any instant without waiting for it.
using Clock = std::function<std::time_t()>;

inline Clock SystemClock() {
    return [] { return std::time(nullptr); };
}

}  // namespace velka
