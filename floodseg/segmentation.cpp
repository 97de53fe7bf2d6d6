#include "floodseg/segmentation.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>

#include "common/first_error.hpp"
#include "floodseg/chunk_grid.hpp"
#include "floodseg/chunk_worker.hpp"
#include "floodseg/leftovers.hpp"
#include "floodseg/reconciliation.hpp"

namespace floodseg {

namespace {

void stage_line(const char* text) { std::cout << text << '\n' << std::flush; }

// Every labelled point into the map, every unlabelled one into the set,
// both in ascending point order, then the reassignment over the whole cloud.
void reassign_globally(const PointCloud& cloud, const PointCloudKDTree& tree, std::vector<Region>& regions,
                       const FloodsegParams& params, std::vector<std::int32_t>& labels, CacheBudget& budget) {
    // Most points are labelled: a slot per row costs less than a hash map.
    DenseIndexMap point_region(labels.size());
    IndexSet leftovers;
    std::size_t labelled = 0;
    for (std::int32_t v : labels) labelled += v >= 0 ? 1 : 0;
    leftovers.reserve(labels.size() - labelled);
    for (std::size_t p = 0; p < labels.size(); ++p) {
        if (labels[p] >= 0)
            point_region.set(p, static_cast<std::uint64_t>(labels[p]));
        else
            leftovers.insert(p);
    }
    reassign_leftovers(cloud, tree, params, RegionAssignment{point_region, leftovers, regions}, &labels,
                       NeighbourSource::within(budget));
}

}  // namespace

SegmentationCounts run_segmentation(const PointCloud& cloud, const PointCloudKDTree& tree,
                                    const SegmentationSettings& settings, ProgressState* progress,
                                    std::vector<std::int32_t>& labels) {
    const FloodsegParams& params = settings.params;
    if (settings.compute_normals) stage_line("[floodseg] Stage 1/6: normals will be computed inside chunk workers...");

    std::vector<Chunk> chunks = build_chunks(cloud, settings.chunking, params.epsilon);
    std::cout << "[floodseg] Stage 2/6: chunking prepared with " << chunks.size() << " chunk(s)"
              << (settings.chunking.enabled ? "" : " (chunking disabled)") << '\n'
              << std::flush;
    add_fallback_chunk(chunks, cloud.pts.size());
    const std::size_t chunk_count = chunks.size();

    if (progress != nullptr) {
        progress->reset(static_cast<std::int64_t>(chunk_count) + 4);
        progress->size_rows(chunk_count);
    }

    std::vector<ChunkResult> results(chunk_count);
    const auto start = [&settings](std::function<void()> body) {
        return settings.start_worker ? settings.start_worker(std::move(body)) : std::thread(std::move(body));
    };

    // Computed normals: each chunk's thread takes its core points (the cores
    // partition the cloud), all of them before any growth begins.
    std::vector<Point3f> computed_normals;
    if (settings.compute_normals) {
        computed_normals.assign(cloud.pts.size(), Point3f{0.0f, 0.0f, 1.0f});
        FirstError normals_error;
        start_and_join_threads(chunk_count, [&](std::size_t c) {
            return start([&, c] {
                try {
                    estimate_core_normals(cloud, tree, params.epsilon, chunks[c].core, computed_normals);
                } catch (...) {
                    normals_error.keep_current();
                }
            });
        });
        normals_error.rethrow_if_kept();
    }
    const std::vector<Point3f>& normals = settings.compute_normals ? computed_normals : cloud.normals;

    // The neighbour lists that the caches of this run (the workers', then the
    // global pass's) may hold together.
    CacheBudget cache_budget;
    // One flat copy of the tree for all workers' growth walks (about 5 bytes
    // a point), which only exact searches use.
    std::optional<FlatKdTree> flat;
    if (params.search_radius_approx == 0.0f) flat.emplace(tree);
    std::atomic<std::uint64_t> finished{0};
    std::mutex stdout_mutex;
    FirstError worker_error;
    ChunkRun run{cloud, tree, params, chunks, normals, results, cache_budget, finished, stdout_mutex, worker_error};
    run.flat = flat ? &*flat : nullptr;
    run.progress = progress;
    run.local_reassign_enabled = settings.local_reassign_enabled;
    run.chunk_seed = settings.chunk_seed;
    start_and_join_threads(chunk_count, [&](std::size_t c) { return start([&run, c] { chunk_worker(c, run); }); });
    worker_error.rethrow_if_kept();
    computed_normals = std::vector<Point3f>();

    CollectedChunks collected = collect_chunk_results(chunks, results, labels);
    SegmentationCounts counts;
    counts.num_chunks = chunk_count;
    counts.num_regions_pre_merge = collected.num_regions_pre_merge;
    results.clear();
    results.shrink_to_fit();
    // Neither the working sets nor the chunk regions' members are read again
    // (the merge reads their planes and rebuilds members from the labels):
    // released before the merge allocates its own.
    chunks = std::vector<Chunk>();
    for (Region& region : collected.regions) region.members = IndexSet();
    if (progress != nullptr) progress->add_done(1);

    stage_line(settings.merge.enabled ? "[floodseg] Stage 4/6: reconciliation enabled"
                                      : "[floodseg] Stage 4/6: reconciliation disabled");
    std::vector<Region> merged = merge_chunk_regions(collected.regions, collected.claims, settings.merge,
                                                     params.epsilon, cloud, labels);
    collected = CollectedChunks();
    counts.num_regions_post_merge = merged.size();
    if (progress != nullptr) progress->add_done(1);

    stage_line(settings.global_reassign_enabled ? "[floodseg] Stage 5/6: global leftover reassignment enabled"
                                                : "[floodseg] Stage 5/6: global leftover reassignment disabled");
    if (settings.global_reassign_enabled) reassign_globally(cloud, tree, merged, params, labels, cache_budget);
    if (progress != nullptr) {
        progress->add_done(1);
        progress->set_done(progress->total());
    }

    for (std::int32_t v : labels) counts.num_unassigned += v < 0 ? 1 : 0;
    return counts;
}

}  // namespace floodseg
