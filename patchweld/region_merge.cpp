/*
 * Decides which touching regions are merged and renumbers the points by merged group.
 * plane_angle_deg and plane_offset compare two fitted planes. passes_merge_test combines them with
 * the contact count and the size and planarity limits of MergeParams. merge_regions applies that
 * test to each pair of the contact map and unites passing pairs in a disjoint set keyed by region
 * index. relabel_points then reads that set's roots to give each point a dense group number, so it
 * must run after merge_regions on the same set.
 */
#include "patchweld/region_merge.hpp"

#include <cmath>
#include <limits>

namespace patchweld {

float plane_angle_deg(const RegionGeometry& a, const RegionGeometry& b) {
    // The sum is formed as (x + y) + z. For normals (0,0,1) and (0,0,-1) the dot is exactly -1,
    // outside the open interval, so the argument becomes 1 and the angle 0: opposite normals count
    // as the same plane. A dot of -0.5 gives acos(0.5), 60 degrees, the same as +0.5.
    const float dot = (a.normal.x * b.normal.x + a.normal.y * b.normal.y) + a.normal.z * b.normal.z;
    // Outside (-1, 1), and for NaN, the arc cosine argument is 1.
    const float x = (dot > -1.0f && dot < 1.0f) ? std::fabs(dot) : 1.0f;
    return std::acos(x) * 180.0f / 3.1415927f;
}

namespace {

// |n . (to - from)|, the sum formed as (x + y) + z.
float distance_from_plane(const Point3f& n, const Point3f& from, const Point3f& to) {
    const float dx = to.x - from.x;
    const float dy = to.y - from.y;
    const float dz = to.z - from.z;
    return std::fabs((n.x * dx + n.y * dy) + n.z * dz);
}

}  // namespace

// Taking the larger of the two one-sided distances makes the result the same whichever region is
// passed first.
float plane_offset(const RegionGeometry& a, const RegionGeometry& b) {
    const float da = distance_from_plane(a.normal, a.centroid, b.centroid);
    const float db = distance_from_plane(b.normal, b.centroid, a.centroid);
    return db > da ? db : da;
}

bool passes_merge_test(const RegionGeometry& a, const RegionGeometry& b, std::int32_t count,
                       const MergeParams& params) {
    // The contact count is checked first, so a pair with too few contacts is rejected whatever its
    // geometry.
    if (count < params.min_contact_points) return false;
    if (!a.valid || !b.valid) return false;
    // point_count < 2^31: the run rejects larger clouds.
    if (params.min_region_size > static_cast<std::int32_t>(a.point_count) ||
        params.min_region_size > static_cast<std::int32_t>(b.point_count)) {
        return false;
    }
    // Comparisons with NaN are false: a NaN threshold rejects nothing here.
    if (params.planarity_threshold > a.planarity || params.planarity_threshold > b.planarity) return false;
    // The angle itself is never NaN, because plane_angle_deg maps a NaN dot to an argument of 1,
    // that is 0 degrees.
    if (plane_angle_deg(a, b) > params.normal_angle_deg) return false;
    // Written so that a NaN distance fails.
    return params.plane_distance_threshold >= plane_offset(a, b);
}

std::int32_t merge_regions(const ContactMap& contacts, const RegionSet& regions,
                           const std::vector<RegionGeometry>& geometry, const MergeParams& params,
                           DisjointSet<std::int32_t>& sets) {
    std::int32_t candidates = 0;
    for (const auto& entry : contacts) {
        // at() throws std::out_of_range for a label that has no region index, so every label in
        // the contact map must come from the same labelling as regions.
        const std::int32_t ia = regions.label_to_index.at(entry.first.first);
        const std::int32_t ib = regions.label_to_index.at(entry.first.second);
        const RegionGeometry& a = geometry[static_cast<std::size_t>(ia)];
        const RegionGeometry& b = geometry[static_cast<std::size_t>(ib)];
        if (!passes_merge_test(a, b, entry.second, params)) continue;
        sets.unite(ia, ib);
        // Counts each passing pair, including a pair whose regions were already joined through
        // earlier unions.
        saturating_increment(candidates);
    }
    return candidates;
}

// Walks points in index order, so a group's number is fixed by the first point met. Example:
// regions [-1, 2, 0, 2] with 0 and 2 united give [-1, 0, 0, 0], and the call returns 1.
std::int32_t relabel_points(const RegionSet& regions, DisjointSet<std::int32_t>& sets,
                            std::vector<std::int32_t>& out) {
    // Dense root -> output label table (-1 = no label yet); roots are region indices.
    std::vector<std::int32_t> root_to_output(regions.size(), -1);
    std::int32_t next = 0;
    out.resize(regions.point_region.size());
    for (std::size_t i = 0; i < regions.point_region.size(); ++i) {
        const std::int32_t r = regions.point_region[i];
        if (r < 0) {
            out[i] = -1;
            continue;
        }
        // Indexing by the root works because roots are region indices below regions.size(). find
        // may also reshape the set's paths, which is why sets is taken non-const.
        std::int32_t& slot = root_to_output[static_cast<std::size_t>(sets.find(r))];
        if (slot < 0) slot = next++;
        out[i] = slot;
    }
    return next;
}

}  // namespace patchweld
