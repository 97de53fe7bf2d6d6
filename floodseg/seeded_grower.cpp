#include "floodseg/seeded_grower.hpp"

#include <algorithm>
#include <cmath>

#include "floodseg/bit_sets.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/region_growth.hpp"
#include "floodseg/voxel_components.hpp"

namespace floodseg {

void estimate_session_normals(SeededGrowerSession& session) {
    PointCloud& cloud = session.cloud;
    const std::size_t n = cloud.pts.size();
    cloud.normals.assign(n, Point3f{0.0f, 0.0f, 1.0f});
    // The tree's leaf order; points kept out of the tree (non-finite) find no
    // neighbours and keep (0, 0, 1).
    estimate_point_normals(
        *session.tree, cloud, session.params.epsilon, cloud.tree_rows, [](std::size_t) { return true; },
        [&cloud](std::size_t i, const Point3f& normal) { cloud.normals[i] = normal; });
}

std::vector<std::size_t> grow_seeded_region(const SeededGrowerSession& session, std::size_t seed) {
    const PointCloud& cloud = session.cloud;
    const FloodsegParams& p = session.params;
    std::vector<std::size_t> out;

    // The gate reads only the cloud, so a gated-out seed skips building the
    // unassigned set.
    if (!seed_passes_gating(seed, cloud, *session.tree, p)) return out;

    const float cos_alpha = std::cos(p.alpha);
    const std::size_t n = cloud.pts.size();
    // Only membership of the unassigned points is read (the members are
    // sorted at the end), so one bit per point suffices.
    IndexBits unassigned(n);
    for (std::size_t i = 0; i < n; ++i) unassigned.insert(i);
    unassigned.erase(seed);

    GrowthScratch scratch;
    const auto normal_of = [&cloud](std::size_t i) -> const Point3f& { return cloud.normals[i]; };
    Region region = grow_region(cloud, *session.tree, p, cos_alpha, seed, unassigned, false, normal_of, scratch);

    if (p.perform_cca) {
        std::vector<IndexSet> parts = voxel_connected_components(cloud.pts, region.members, p.epsilon);
        for (IndexSet& part : parts) {
            if (part.contains(seed)) {
                region.members = std::move(part);
                break;
            }
        }
    }
    if (region.members.size() < p.tau) return out;

    out.assign(region.members.begin(), region.members.end());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace floodseg
