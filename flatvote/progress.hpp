#pragma once
// The native object behind flatvote.Progress and the callback through which
// the plane extraction publishes its snapshots and learns whether to go on.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/progress_core.hpp"

// Snapshot of the plane extraction, handed to the progress callback.
struct FlatvoteRuntime {
    std::string stage;
    std::uint64_t planes_found = 0;
    std::uint64_t active_points_remaining = 0;
    std::uint64_t current_best_support = 0;
    std::uint64_t done = 0;
    bool finished = false;
};

namespace flatvote {

struct ProgressState : ProgressCore {
    std::mutex mutex;
    // Guarded by `mutex`; a report replaces all four together.
    std::string stage = "Idle";
    std::int64_t planes_found = 0;
    std::int64_t active_points_remaining = 0;
    std::int64_t current_best_support = 0;

    void reset(std::int64_t total);
    // Stores `done` without the mutex, then the text and counters under it.
    void publish(const FlatvoteRuntime& snap);

    std::string read_stage();
    std::int64_t read_planes_found();
    std::int64_t read_active_points_remaining();
    std::int64_t read_current_best_support();
};

// Answers true to go on, false once cancellation was requested.
using PlaneProgressCallback = std::function<bool(const FlatvoteRuntime&)>;

// The callback of one call: publishes each snapshot into `progress` (done =
// total after a finished one) and answers the negated cancel flag; without a
// progress object it writes nothing and always answers true.
PlaneProgressCallback make_report_plane_progress(ProgressState* progress);

}  // namespace flatvote
