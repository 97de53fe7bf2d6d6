#pragma once
// Monotonic clock readings and the elapsed-seconds rule used in every info dict.

#include <chrono>

using MonoClock = std::chrono::steady_clock;

inline double elapsed_seconds(MonoClock::time_point t0, MonoClock::time_point t1) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    return static_cast<double>(ns) / 1e9;
}
