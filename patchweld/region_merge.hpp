#pragma once
// The merge test between touching regions, their union and the relabelling.

#include <cstdint>
#include <vector>

#include "common/disjoint_set.hpp"
#include "patchweld/contact_graph.hpp"
#include "patchweld/records.hpp"
#include "patchweld/region_geometry.hpp"

namespace patchweld {

// Angle in degrees between the two planes, ignoring the sign of the normals
// (0 to 90).
float plane_angle_deg(const RegionGeometry& a, const RegionGeometry& b);

// The larger distance of either centroid from the other region's plane.
float plane_offset(const RegionGeometry& a, const RegionGeometry& b);

// Whether a touching pair with `count` contacts may be united.
bool passes_merge_test(const RegionGeometry& a, const RegionGeometry& b, std::int32_t count,
                       const MergeParams& params);

// Unites every pair of `contacts` that passes the merge test; returns the
// number of such pairs. Uses the input geometry only, so the groups do not
// depend on the order of the map.
std::int32_t merge_regions(const ContactMap& contacts, const RegionSet& regions,
                           const std::vector<RegionGeometry>& geometry, const MergeParams& params,
                           DisjointSet<std::int32_t>& sets);

// Output label of every point: -1 outside regions, otherwise its group's
// number, groups numbered 0, 1, ... in the order of their lowest point index.
// Returns the number of groups.
std::int32_t relabel_points(const RegionSet& regions, DisjointSet<std::int32_t>& sets,
                            std::vector<std::int32_t>& out);

}  // namespace patchweld
