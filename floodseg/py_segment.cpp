// segment_planar_regions: argument checks, the three dictionaries, the
// KD-tree, the normal mode, and the result tuple around run_segmentation.

#include <cstring>
#include <iostream>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "common/array_checks.hpp"
#include "common/clamps.hpp"
#include "common/py_dict_get.hpp"
#include "common/normal_mode.hpp"
#include "common/timing.hpp"
#include "floodseg/bindings.hpp"
#include "floodseg/segmentation.hpp"

namespace floodseg {

namespace {

// Turns 0 into 1 and leaves every other value as it is, so the chunk counts and sizes below are
// never zero.
std::uint64_t at_least_one(std::uint64_t v) { return v == 0 ? 1 : v; }

ChunkingOptions parse_chunking(const py::dict& d) {
    ChunkingOptions o;
    o.enabled = dict_get_bool(d, "enabled", o.enabled);
    o.mode = dict_get_text(d, "mode", o.mode);
    o.target_points_per_chunk = dict_get_size(d, "target_points_per_chunk", o.target_points_per_chunk);
    o.chunk_x = dict_get_size(d, "chunk_x", o.chunk_x);
    o.chunk_y = dict_get_size(d, "chunk_y", o.chunk_y);
    o.chunk_z = dict_get_size(d, "chunk_z", o.chunk_z);
    o.overlap_factor = dict_get_float(d, "overlap_factor", o.overlap_factor);

    // A zero read from the dictionary becomes 1; for example, chunk_x 0 becomes 1. overlap_factor
    // is raised to at least 2.5.
    o.target_points_per_chunk = at_least_one(o.target_points_per_chunk);
    o.chunk_x = at_least_one(o.chunk_x);
    o.chunk_y = at_least_one(o.chunk_y);
    o.chunk_z = at_least_one(o.chunk_z);
    o.overlap_factor = clamp_at_least(o.overlap_factor, 2.5f);
    return o;
}

MergeOptions parse_merge(const py::dict& d) {
    MergeOptions o;
    o.enabled = dict_get_bool(d, "enabled", o.enabled);
    // The angle is bounded to [0, 90] after it is read. planes_agree computes angles only within
    // that range, so 90 lets every pair of normals pass the angle test.
    o.angle_deg = dict_get_float(d, "angle_deg", o.angle_deg);
    o.distance_factor = dict_get_float(d, "distance_factor", o.distance_factor);
    // NaN stays: the reconciliation's angle test lets it through.
    o.angle_deg = clamp_within(o.angle_deg, 0.0f, 90.0f);
    return o;
}

}  // namespace

// Loads and checks the coords, then parses the three dictionaries and builds the KD-tree. It loads
// provided normals under the lock, runs run_segmentation with the lock released, and copies the
// int32 labels into a new numpy array.
py::tuple segment_planar_regions_impl(const FloatArray& coords, const py::object& normals,
                                      const std::string& normal_mode, const py::dict& params,
                                      const py::dict& chunking, const py::dict& merge,
                                      ProgressState* progress) {
    PointCloud cloud;
    load_coords(coords, cloud);
    const std::size_t n = cloud.pts.size();
    // Labels and region ids are int32.
    require_rows_below_pow2(n, 31, "coords");

    SegmentationSettings settings;
    settings.params = parse_params(params);
    settings.chunking = parse_chunking(chunking);
    settings.merge = parse_merge(merge);
    // global_reassign_enabled takes precedence, and refine_unassigned is read only when that key
    // is absent; both default to true. For example, {"refine_unassigned": False} disables global
    // reassignment, while adding "global_reassign_enabled": True enables it again.
    settings.local_reassign_enabled = dict_get_bool(params, "local_reassign_enabled", true);
    settings.global_reassign_enabled = dict_contains(params, "global_reassign_enabled")
                                           ? dict_get_bool(params, "global_reassign_enabled", true)
                                           : dict_get_bool(params, "refine_unassigned", true);

    const std::unique_ptr<PointCloudKDTree> tree = build_kdtree(cloud);
    // Every point starts unassigned at -1, and run_segmentation writes into this vector in place.
    std::vector<std::int32_t> labels(n, -1);
    // The clock starts after parsing and the tree build, so elapsed_seconds includes loading
    // provided normals and the segmentation, but not those earlier steps.
    const MonoClock::time_point t0 = MonoClock::now();

    settings.compute_normals = !normals_are_provided(normal_mode);
    // Provided normals are loaded here, while the lock is still held, because reading the Python
    // object needs it.
    if (!settings.compute_normals) {
        std::cout << "[floodseg] Stage 1/6: using provided normals..." << '\n' << std::flush;
        load_provided_normals(normals, cloud);
    }

    SegmentationCounts counts;
    {
        // Released so that Python threads can poll and cancel the progress object.
        py::gil_scoped_release release;
        counts = run_segmentation(cloud, *tree, settings, progress, labels);
    }

    py::dict info;
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(n));
    // The guard covers the empty cloud, where labels.data() may be null.
    if (n > 0) std::memcpy(out.mutable_data(), labels.data(), n * sizeof(std::int32_t));
    const double elapsed = elapsed_seconds(t0, MonoClock::now());
    info["num_points"] = py::int_(static_cast<std::uint64_t>(n));
    info["num_chunks"] = py::int_(counts.num_chunks);
    info["num_regions_pre_merge"] = py::int_(counts.num_regions_pre_merge);
    info["num_regions_post_merge"] = py::int_(counts.num_regions_post_merge);
    info["num_unassigned"] = py::int_(counts.num_unassigned);
    info["elapsed_seconds"] = py::float_(elapsed);
    // Cancellation is read after the run; without a progress object it is always false.
    info["cancelled"] = py::bool_(progress != nullptr && progress->cancelled());
    std::cout << "[floodseg] Stage 6/6: done in " << elapsed << "s" << '\n' << std::flush;
    return py::make_tuple(out, info);
}

}  // namespace floodseg
