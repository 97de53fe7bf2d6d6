#pragma once
// The bodies of one chunk's threads: the normals of its core points, then
// region growth from random seeds until the rolling failure rate stops it,
// leftover attachment and the optional local reassignment.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <vector>

#include "common/first_error.hpp"
#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/neighbour_cache.hpp"
#include "floodseg/params.hpp"
#include "floodseg/progress.hpp"
#include "floodseg/segmentation_records.hpp"

namespace floodseg {

// Outcomes of the most recent attempts (1 failed, 0 succeeded) in a ring of
// W one-byte slots. The slots are appended as attempts are made, so memory
// grows with the slots actually filled rather than with W.
class FailureWindow {
public:
    // Throws std::bad_alloc when the W slots could never be held in memory.
    explicit FailureWindow(std::uint64_t window);

    void push(bool failed);
    bool full() const { return fill_ == size_; }
    std::uint64_t fill() const { return fill_; }
    std::uint64_t failures() const { return failures_; }
    // failures / fill in float; 0 while empty.
    float rate() const;

private:
    // Grows with the attempts until it holds W slots, so a large window costs
    // only the attempts actually made.
    std::vector<std::uint8_t> slots_;
    std::uint64_t size_ = 0;
    std::uint64_t fill_ = 0;
    std::uint64_t failures_ = 0;
    std::uint64_t write_ = 0;
};

// Whether the growth loop ends before its next attempt: the window is full
// and its failure rate reaches the threshold. A run of consecutive failures
// as long as the window also ends it; with a threshold in its clamped range
// that run already fills the window with failures (rate 1), so this only
// matters for a NaN threshold, which would otherwise never stop the loop.
bool growth_should_stop(const FailureWindow& window, float threshold, std::uint64_t consecutive_failures);

// The per-attempt line of the verbose mode (without the trailing newline).
void write_attempt_line(std::ostream& out, std::uint64_t consecutive_failures, float rate, float threshold,
                        std::uint64_t regions, std::uint64_t remaining);

// Whether the chunk that finishes n-th of `total` prints its Stage 3 line:
// the first, the last and every multiple of max(1, total / 10).
bool stage3_line_due(std::uint64_t n, std::uint64_t total);

// Sorts `keys` ascending, in memory of their own size.
void sort_positions(std::vector<std::uint32_t>& keys);

// Writes normals[i] for every core row i: the normal of the point from its
// radius neighbours at `epsilon`, as estimate_point_normal gives it; rows kept
// out of the tree are left as they are. A normal depends on its point alone,
// so the chunks' threads fill one shared array, each its own rows, and every
// chunk then reads the normals of its whole working set from it.
void estimate_core_normals(const PointCloud& cloud, const PointCloudKDTree& tree, float epsilon,
                           const std::vector<std::uint64_t>& core, std::vector<Point3f>& normals);

// What every chunk worker of one run shares. A worker only reads it, except
// for its own slot of `results`, its own progress row and what the workers
// meet at: the neighbour-list budget, the finished counter, the output lock
// and the first error.
struct ChunkRun {
    const PointCloud& cloud;
    const PointCloudKDTree& tree;
    const FloodsegParams& params;
    const std::vector<Chunk>& chunks;
    const std::vector<Point3f>& normals;  // one per point row
    std::vector<ChunkResult>& results;    // one slot per chunk
    // The neighbour lists that the workers' caches may hold together.
    CacheBudget& cache_budget;
    // Numbers the workers in the order in which they finish.
    std::atomic<std::uint64_t>& finished;
    // Held around each Stage 3 line.
    std::mutex& stdout_mutex;
    FirstError& first_error;
    // The tree's flat copy, when given, lets the growth's walks leave out
    // subtrees without candidates.
    const FlatKdTree* flat = nullptr;
    ProgressState* progress = nullptr;
    bool local_reassign_enabled = false;
    // Seed of chunk c's generator; when empty, std::random_device seeds it.
    std::function<std::uint32_t(std::uint64_t)> chunk_seed = nullptr;
};

// Segments run.chunks[c].halo into run.results[c], then runs the local
// reassignment on that slot when it is enabled. Every exception is kept in
// run.first_error and ends the worker.
void chunk_worker(std::uint64_t c, const ChunkRun& run);

}  // namespace floodseg
