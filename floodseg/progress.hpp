#pragma once
// The native object behind floodseg.Progress: the shared progress core plus
// one row of counters per chunk, guarded by the object's mutex.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/progress_core.hpp"

namespace floodseg {

struct ProgressState : ProgressCore {
    std::mutex mutex;
    std::vector<std::int64_t> attempts;
    std::vector<std::int64_t> regions;
    std::vector<std::int64_t> remaining;
    std::vector<double> fail_rate;
    std::vector<double> fail_threshold;
    std::vector<std::uint8_t> phase;

    void reset(std::int64_t total);
    // Gives the rows their start values for a run of `chunks` chunks.
    void size_rows(std::size_t chunks);
    // Phase 2 for a finished chunk (dropped when the rows were reset meanwhile).
    void mark_chunk_finished(std::size_t chunk);
};

}  // namespace floodseg

// Snapshot of one chunk worker, handed to its progress callback.
struct FloodsegRuntime {
    std::uint64_t attempts = 0;
    float rolling_fail_rate = 0.0f;
    float failrate_threshold = 0.0f;
    std::uint64_t remaining = 0;
    std::uint64_t regions = 0;
    bool done = false;
};

namespace floodseg {

using ChunkProgressCallback = std::function<void(const FloodsegRuntime&)>;

// The callback of chunk `chunk`: copies every 25th snapshot and the last one
// into the chunk's row; does nothing without a progress object.
ChunkProgressCallback make_report_chunk_progress(ProgressState* progress, std::uint64_t chunk);

}  // namespace floodseg
