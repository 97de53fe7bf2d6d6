#pragma once
// Last chance for points in no region: join an adjacent region whose plane
// suits them, by connected group first and then point by point, and, on
// request, label whatever is still left afresh per connected group.

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/params.hpp"

namespace floodseg {

// |(p - c) · n| with the products summed x, y, z.
inline float plane_distance(const Point3f& p, const Region& r) {
    const float d = ((p.x - r.centroid.x) * r.normal.x + (p.y - r.centroid.y) * r.normal.y) +
                    (p.z - r.centroid.z) * r.normal.z;
    return std::fabs(d);
}

// The regions that some radius neighbour of a point of `group` belongs to,
// into `adjacent` (cleared first); `neighbours` is a reusable query buffer.
void collect_adjacent_regions(const PointCloud& cloud, const PointCloudKDTree& tree, const IndexSet& group,
                              const IndexMap<std::uint64_t>& point_region, const FloodsegParams& params,
                              std::vector<RadiusItem>& neighbours, IndexSet& adjacent);

// The neighbour through which a leftover point would join a region: for
// every neighbour q (in the given order) that belongs to a region r, the
// score is plane_distance(p, r) / max(tolerance, 1e-8) + d² / max(epsilon,
// 1e-8); the first lowest score wins.
struct ScoredRegion {
    bool found = false;
    std::uint64_t region = 0;
    float plane_distance = 0.0f;
};
ScoredRegion best_scored_region(const Point3f& p, const std::vector<RadiusItem>& neighbours,
                                const IndexMap<std::uint64_t>& point_region, const std::vector<Region>& regions,
                                float tolerance, float epsilon);

// Moves leftovers into adjacent regions in place. `point_region` maps every
// region point to its index in `regions`; `leftovers` is disjoint from its
// keys. With `labels` given, attached points get their region's index and,
// when `run_cca` is set, every remaining connected group gets a fresh label
// above the largest one (the points stay in `leftovers`).
void reassign_leftovers(const PointCloud& cloud, const PointCloudKDTree& tree,
                        IndexMap<std::uint64_t>& point_region, IndexSet& leftovers,
                        std::vector<Region>& regions, const FloodsegParams& params,
                        std::vector<std::int32_t>* labels, bool run_cca);

}  // namespace floodseg
