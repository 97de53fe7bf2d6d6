#pragma once
// The merge run: region geometry, contact graph, merge and relabelling, with
// its four stage publications and four cancel checks. A template over the
// progress type so that a test can script when the cancel flag appears; the
// library instantiates it for PatchweldProgressState only.
//
// Progress needs reset(int64), publish_stage(int64, const char*) and cancelled().

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "common/array_checks.hpp"
#include "common/disjoint_set.hpp"
#include "common/point_cloud.hpp"
#include "common/timing.hpp"
#include "patchweld/contact_graph.hpp"
#include "patchweld/records.hpp"
#include "patchweld/region_geometry.hpp"
#include "patchweld/region_merge.hpp"

namespace patchweld {

template <class Progress>
MergeResult run_merge(const std::vector<Point3f>& points, const std::vector<std::int32_t>& labels,
                      const MergeParams& params, Progress* progress) {
    const MonoClock::time_point t0 = MonoClock::now();
    if (labels.size() != points.size()) throw std::runtime_error("labels length does not match point count");
    // Point counts and region sizes are held as int32 values.
    require_rows_below_pow2(points.size(), 31, "coords");

    MergeResult result;
    result.labels = labels;
    result.num_points = static_cast<std::int32_t>(points.size());
    if (progress) {
        progress->reset(4);
        progress->publish_stage(0, "Computing region geometry...");
    }
    // The labels stay the input labels and elapsed_seconds 0.0 when cancelled.
    const auto cancel_seen = [&]() {
        if (progress && progress->cancelled()) result.cancelled = true;
        return result.cancelled;
    };

    const RegionSet regions = collect_regions(labels);
    result.num_input_regions = static_cast<std::int32_t>(regions.size());
    const std::vector<RegionGeometry> geometry = compute_region_geometry(points, regions);
    result.num_planar_regions = count_planar_regions(geometry, params);
    if (cancel_seen()) return result;

    if (progress) progress->publish_stage(1, "Building adjacency graph...");
    const float radius_sq = params.neighbor_radius * params.neighbor_radius;
    std::function<bool()> poll_cancel;
    if (progress) poll_cancel = [progress]() { return progress->cancelled(); };
    ContactMap contacts;
    if (!scan_contacts(points, labels, radius_sq, poll_cancel, contacts)) {
        result.cancelled = true;
        return result;
    }
    result.num_adjacency_pairs = saturating_count(contacts.size());
    if (cancel_seen()) return result;

    if (progress) progress->publish_stage(2, "Merging compatible planar regions...");
    DisjointSet<std::int32_t> sets(regions.size());
    result.num_merge_candidates = merge_regions(contacts, regions, geometry, params, sets);
    if (cancel_seen()) return result;

    if (progress) progress->publish_stage(3, "Writing merged labels...");
    result.num_output_regions = relabel_points(regions, sets, result.labels);
    result.elapsed_seconds = elapsed_seconds(t0, MonoClock::now());
    if (progress) progress->publish_stage(4, "Done");
    return result;
}

}  // namespace patchweld
