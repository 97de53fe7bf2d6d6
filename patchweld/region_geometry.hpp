#pragma once
// The regions of an input labelling and the plane fitted to each of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/point_cloud.hpp"
#include "patchweld/records.hpp"

namespace patchweld {

// A region is the set of points carrying one label value >= 0.
struct RegionSet {
    // Distinct label values >= 0 in ascending order; the position is the region index.
    std::vector<std::int32_t> region_labels;
    std::unordered_map<std::int32_t, std::int32_t> label_to_index;
    // Region index of every point, -1 for a point in no region.
    std::vector<std::int32_t> point_region;
    // Members of region r, ascending: members[member_offsets[r] .. member_offsets[r + 1]).
    std::vector<std::size_t> member_offsets;
    std::vector<std::uint64_t> members;

    std::size_t size() const { return region_labels.size(); }
};

struct RegionGeometry {
    std::int32_t label = -1;
    std::uint64_t point_count = 0;
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Point3f normal{0.0f, 0.0f, 1.0f};
    std::array<float, 3> eigenvalues{0.0f, 0.0f, 0.0f};
    float planarity = 0.0f;
    bool valid = false;
};

RegionSet collect_regions(const std::vector<std::int32_t>& labels);

// Centroid, covariance eigen decomposition, normal, planarity and validity of
// one region from its member points (in the given order).
RegionGeometry fit_region_geometry(const std::vector<Point3f>& points, std::int32_t label,
                                   const std::uint64_t* members, std::size_t count);

std::vector<RegionGeometry> compute_region_geometry(const std::vector<Point3f>& points,
                                                    const RegionSet& regions);

// Valid, at least `min_region_size` points and at least `planarity_threshold`
// planar (false when either planarity side is NaN).
bool is_planar_region(const RegionGeometry& g, const MergeParams& params);

std::int32_t count_planar_regions(const std::vector<RegionGeometry>& geometry, const MergeParams& params);

}  // namespace patchweld
