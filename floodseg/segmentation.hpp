#pragma once
// The part of a segment_planar_regions run that needs no Python objects:
// chunk grid, one worker thread per chunk, reconciliation and the global
// leftover reassignment.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/params.hpp"
#include "floodseg/progress.hpp"
#include "floodseg/segmentation_records.hpp"

namespace floodseg {

struct SegmentationSettings {
    FloodsegParams params;
    ChunkingOptions chunking;
    MergeOptions merge;
    bool local_reassign_enabled = true;
    bool global_reassign_enabled = true;
    bool compute_normals = true;
    // Seed of chunk c's generator. Empty (the module's case): each worker
    // seeds from std::random_device. A test sets it to make a run repeatable.
    std::function<std::uint32_t(std::uint64_t)> chunk_seed;
    // Starts one worker thread. Empty (the module's case): a std::thread. A
    // test replaces it to make a start fail part-way.
    std::function<std::thread(std::function<void()>)> start_worker;
};

struct SegmentationCounts {
    std::uint64_t num_chunks = 0;
    std::uint64_t num_regions_pre_merge = 0;
    std::uint64_t num_regions_post_merge = 0;
    std::uint64_t num_unassigned = 0;
};

// Segments `cloud` (searched through `tree`, built over it) into `labels`
// (one entry per point, all -1 on entry). Prints the stage lines from the
// compute-mode Stage 1 line to the Stage 5 line. A worker's exception is
// rethrown once every worker has been joined.
SegmentationCounts run_segmentation(const PointCloud& cloud, const PointCloudKDTree& tree,
                                    const SegmentationSettings& settings, ProgressState* progress,
                                    std::vector<std::int32_t>& labels);

// Starts the threads start_thread(0) .. start_thread(count - 1) in order and
// joins them in order. When a thread cannot be started, the ones already
// running are joined first (a joinable std::thread must never be destroyed)
// and the start failure becomes a runtime error.
template <class StartThread>
void start_and_join_threads(std::size_t count, const StartThread& start_thread) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    auto join_all = [&threads] {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    };
    try {
        for (std::size_t c = 0; c < count; ++c) threads.push_back(start_thread(c));
    } catch (const std::system_error&) {
        join_all();
        throw std::runtime_error("could not start chunk worker thread");
    } catch (...) {
        join_all();
        throw;
    }
    join_all();
}

}  // namespace floodseg
