#include "floodseg/chunk_attach.hpp"

#include <algorithm>

#include "floodseg/leftovers.hpp"
#include "floodseg/voxel_components.hpp"

namespace floodseg {

namespace {

void join(std::size_t p, std::uint64_t r, std::vector<Region>& regions, IndexMap<std::uint64_t>& point_region,
          IndexSet& remaining) {
    regions[r].members.insert(p);
    point_region.set(p, r);
    remaining.erase(p);
}

// Groups smaller than tau join the adjacent region with the smallest mean
// plane distance when that mean is within the limit. Planes stay as they
// were when the pass began; the receiving regions go into `touched`.
void attach_groups(const PointCloud& cloud, const PointCloudKDTree& tree, const FloodsegParams& params,
                   std::vector<Region>& regions, IndexSet& remaining, IndexMap<std::uint64_t>& point_region,
                   IndexSet& touched, NeighbourCache* cache) {
    const float limit = params.epsilon * params.epsilon_multiplier;
    const std::vector<IndexSet> components = voxel_connected_components(cloud.pts, remaining, params.epsilon);
    std::vector<RadiusItem> neighbours;
    IndexSet adjacent;
    for (const IndexSet& group : components) {
        if (group.empty() || group.size() >= params.tau) continue;
        collect_adjacent_regions(cloud, tree, group, point_region, params, neighbours, adjacent, cache);
        if (adjacent.empty()) continue;
        const float count = static_cast<float>(group.size());
        std::size_t best = 0;
        float best_mean = 0.0f;
        for (std::size_t k = 0; k < adjacent.size(); ++k) {
            const std::size_t r = adjacent.at(k);
            float sum = 0.0f;
            for (std::size_t p : group) sum += plane_distance(cloud.pts[p], regions[r]);
            const float mean = sum / count;
            if (k == 0 || mean < best_mean) {
                best = r;
                best_mean = mean;
            }
        }
        if (!(best_mean <= limit)) continue;
        for (std::size_t p : group) join(p, best, regions, point_region, remaining);
        touched.insert(best);
    }
}

// Single points join the region of their best-scoring neighbour when its
// plane lies strictly within the limit.
void attach_points(const PointCloud& cloud, const PointCloudKDTree& tree, const FloodsegParams& params,
                   std::vector<Region>& regions, IndexSet& remaining, IndexMap<std::uint64_t>& point_region,
                   NeighbourCache* cache) {
    const float limit = params.epsilon * params.epsilon_multiplier;
    std::vector<RadiusItem> neighbours;
    // Walk by position: joining erases the current item and moves the last
    // one into its place, so that position is looked at again.
    std::size_t pos = 0;
    while (pos < remaining.size()) {
        const std::size_t p = remaining.at(pos);
        const Point3f& pt = cloud.pts[p];
        const ScoredRegion best =
            best_region_near(tree, p, pt, point_region, regions, limit, params, neighbours, cache);
        if (best.found && best.plane_distance < limit) {
            join(p, best.region, regions, point_region, remaining);
        } else {
            ++pos;
        }
    }
}

}  // namespace

IndexMap<std::uint64_t> attach_chunk_leftovers(const PointCloud& cloud, const PointCloudKDTree& tree,
                                               const FloodsegParams& params, std::vector<Region>& regions,
                                               IndexSet& remaining, NeighbourCache* cache) {
    IndexMap<std::uint64_t> point_region;
    std::size_t members = 0;
    for (const Region& r : regions) members += r.members.size();
    point_region.reserve(members + remaining.size());
    for (std::size_t r = 0; r < regions.size(); ++r)
        for (std::size_t m : regions[r].members) point_region.set(m, r);
    if (regions.empty() || remaining.empty()) return point_region;

    IndexSet touched;
    attach_groups(cloud, tree, params, regions, remaining, point_region, touched, cache);
    for (std::size_t r : touched) fit_region_plane(regions[r], cloud.pts);
    attach_points(cloud, tree, params, regions, remaining, point_region, cache);
    return point_region;
}

}  // namespace floodseg
