#pragma once
// The bodies of one chunk's threads: the normals of its core points, then
// region growth from random seeds until the rolling failure rate stops it,
// leftover attachment and the optional local reassignment.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <vector>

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

// Segments chunks[c].halo into results[c], reading point normals from
// `normals` (one per point row). `flat`, the tree's flat copy when given,
// lets the growth's walks leave out subtrees without candidates. The
// worker's neighbour lists are kept within `cache_budget`, which the workers
// of one run share. Its
// generator is seeded from chunk_seed(c), or from std::random_device when
// chunk_seed is empty. Every exception is stored in `first_exception` (only
// the first one of the run) and ends the worker.
void chunk_worker(std::uint64_t c, const std::vector<Point3f>& normals, const PointCloud& cloud,
                  const std::vector<Chunk>& chunks, const PointCloudKDTree& tree, const FlatKdTree* flat,
                  const FloodsegParams& params, CacheBudget& cache_budget,
                  std::vector<ChunkResult>& results, ProgressState* const& progress,
                  const bool& local_reassign_enabled, std::atomic<std::uint64_t>& finished,
                  std::mutex& stdout_mutex, std::mutex& exception_mutex, std::exception_ptr& first_exception,
                  const std::function<std::uint32_t(std::uint64_t)>& chunk_seed);

}  // namespace floodseg
