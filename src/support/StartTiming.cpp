/*
 * Measures start-up steps with the monotonic clock when VELKA_START_TIMING is exactly "1",
 * printing one stderr line per step with its name and its start and end nanoseconds.
 */
#include "support/StartTiming.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velka {

namespace {

long long MonotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

bool StartTimingEnabled() {
    // The variable is read once and cached, so changing it later in the process has no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("VELKA_START_TIMING");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

StartStep::StartStep(const char* name) : name_(StartTimingEnabled() ? name : nullptr) {
    if (name_ != nullptr) {
        begin_ = MonotonicNanoseconds();
    }
}

void StartStep::End() {
    if (name_ == nullptr) {
        return;
    }
    // One call, so that lines of the background thread never interleave with these.
    std::fprintf(stderr, "velkapc-timing %s %lld %lld\n", name_, begin_, MonotonicNanoseconds());
    // Clearing the name makes a second End print nothing.
    name_ = nullptr;
}

}  // namespace velka
