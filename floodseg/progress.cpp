/*
 * Keeps one row of progress counters per chunk, which chunk workers fill through callbacks while a
 * run goes on. size_rows must run before workers report, because callbacks and mark_chunk_finished
 * drop updates for chunks beyond the rows. A chunk's phase starts at 0, becomes 1 when a callback
 * sees a done snapshot, and becomes 2 when the chunk is marked finished.
 */
#include "floodseg/progress.hpp"

namespace floodseg {

void ProgressState::reset(std::int64_t total) {
    // reset_core runs before the lock is taken; emptying the rows afterwards makes late reports
    // from the old run fall out of range, so they are dropped.
    reset_core(total);
    std::lock_guard<std::mutex> lock(mutex);
    attempts.clear();
    regions.clear();
    remaining.clear();
    fail_rate.clear();
    fail_threshold.clear();
    phase.clear();
}

void ProgressState::size_rows(std::size_t chunks) {
    std::lock_guard<std::mutex> lock(mutex);
    attempts.assign(chunks, 0);
    regions.assign(chunks, 0);
    remaining.assign(chunks, 0);
    fail_rate.assign(chunks, 0.0);
    fail_threshold.assign(chunks, 0.9);
    phase.assign(chunks, 0);
}

void ProgressState::mark_chunk_finished(std::size_t chunk) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (chunk < phase.size()) phase[chunk] = 2;
    }
    add_done(1);
}

ChunkProgressCallback make_report_chunk_progress(ProgressState* progress, std::uint64_t chunk) {
    return [progress, chunk](const FloodsegRuntime& snap) {
        if (progress == nullptr) return;
        // With attempts at 0, 25 or 50 the snapshot is copied; at 51 it is skipped unless it is
        // done.
        if (!snap.done && snap.attempts % 25 != 0) return;
        std::lock_guard<std::mutex> lock(progress->mutex);
        if (chunk >= progress->attempts.size()) return;
        const std::size_t i = static_cast<std::size_t>(chunk);
        progress->attempts[i] = static_cast<std::int64_t>(snap.attempts);
        progress->regions[i] = static_cast<std::int64_t>(snap.regions);
        progress->remaining[i] = static_cast<std::int64_t>(snap.remaining);
        progress->fail_rate[i] = static_cast<double>(snap.rolling_fail_rate);
        progress->fail_threshold[i] = static_cast<double>(snap.failrate_threshold);
        if (snap.done) progress->phase[i] = 1;
    };
}

}  // namespace floodseg
