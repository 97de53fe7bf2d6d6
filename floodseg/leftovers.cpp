#include "floodseg/leftovers.hpp"

#include <algorithm>
#include <limits>

#include "floodseg/voxel_components.hpp"

namespace floodseg {

void collect_adjacent_regions(const PointCloud& cloud, const PointCloudKDTree& tree, const IndexSet& group,
                              const IndexMap<std::uint64_t>& point_region, const FloodsegParams& params,
                              std::vector<RadiusItem>& neighbours, IndexSet& adjacent) {
    adjacent.clear();
    for (std::size_t p : group) {
        // Only membership matters here, so the results need no sorting.
        radius_neighbors_into(tree, cloud.pts[p], params.epsilon, params.search_radius_approx, false, neighbours);
        for (const RadiusItem& item : neighbours) {
            const std::uint64_t* r = point_region.find(item.first);
            if (r != nullptr) adjacent.insert(static_cast<std::size_t>(*r));
        }
    }
}

namespace {

struct LeftoverPass {
    const PointCloud& cloud;
    const PointCloudKDTree& tree;
    IndexMap<std::uint64_t>& point_region;
    IndexSet& leftovers;
    std::vector<Region>& regions;
    const FloodsegParams& params;
    std::vector<std::int32_t>* labels;
    float tolerance;
    std::vector<RadiusItem> neighbours;

    void attach(std::size_t p, std::uint64_t r) {
        if (labels != nullptr) (*labels)[p] = static_cast<std::int32_t>(r);
        point_region.set(p, r);
        regions[r].members.insert(p);
        leftovers.erase(p);
    }

    // Each point of every leftover component joins the adjacent region whose
    // plane is nearest, when that plane is within the tolerance.
    void group_pass(IndexSet& touched) {
        const std::vector<IndexSet> components =
            voxel_connected_components(cloud.pts, leftovers, params.epsilon);
        IndexSet adjacent;
        for (const IndexSet& group : components) {
            // The adjacent set is fixed before any point of the group joins.
            collect_adjacent_regions(cloud, tree, group, point_region, params, neighbours, adjacent);
            if (adjacent.empty()) continue;
            for (std::size_t p : group) {
                const Point3f& pt = cloud.pts[p];
                std::size_t best = adjacent.at(0);
                float best_dist = plane_distance(pt, regions[best]);
                for (std::size_t k = 1; k < adjacent.size(); ++k) {
                    const std::size_t r = adjacent.at(k);
                    const float d = plane_distance(pt, regions[r]);
                    if (d < best_dist) {
                        best = r;
                        best_dist = d;
                    }
                }
                if (best_dist <= tolerance) {
                    attach(p, best);
                    touched.insert(best);
                }
            }
        }
    }

    // Every remaining leftover picks a region through its neighbours by a
    // score of plane distance and nearness.
    void point_pass() {
        // Walk by position: attaching erases the current item and moves the
        // last one into its place, so that position is looked at again.
        std::size_t pos = 0;
        while (pos < leftovers.size()) {
            const std::size_t p = leftovers.at(pos);
            const Point3f& pt = cloud.pts[p];
            radius_neighbors_into(tree, pt, params.epsilon, params.search_radius_approx, true, neighbours);
            const ScoredRegion best =
                best_scored_region(pt, neighbours, point_region, regions, tolerance, params.epsilon);
            if (best.found && best.plane_distance <= tolerance) {
                attach(p, best.region);
            } else {
                ++pos;
            }
        }
    }
};

// Gives every point of the i-th component of `points` the label first + i.
void label_components(const PointCloud& cloud, const IndexSet& points, float spacing, std::int64_t first,
                      std::vector<std::int32_t>& labels) {
    const std::vector<IndexSet> components = voxel_connected_components(cloud.pts, points, spacing);
    std::int64_t next = first;
    for (const IndexSet& group : components) {
        for (std::size_t p : group) labels[p] = static_cast<std::int32_t>(next);
        ++next;
    }
}

}  // namespace

ScoredRegion best_scored_region(const Point3f& p, const std::vector<RadiusItem>& neighbours,
                                const IndexMap<std::uint64_t>& point_region, const std::vector<Region>& regions,
                                float tolerance, float epsilon) {
    const float dist_scale = std::max(tolerance, 1e-8f);
    const float near_scale = std::max(epsilon, 1e-8f);
    ScoredRegion best;
    float best_score = 0.0f;
    for (const RadiusItem& item : neighbours) {
        const std::uint64_t* r = point_region.find(item.first);
        if (r == nullptr) continue;
        const float d = plane_distance(p, regions[static_cast<std::size_t>(*r)]);
        const float score = d / dist_scale + item.second / near_scale;
        if (!best.found || score < best_score) {
            best.found = true;
            best.region = *r;
            best.plane_distance = d;
            best_score = score;
        }
    }
    return best;
}

void reassign_leftovers(const PointCloud& cloud, const PointCloudKDTree& tree,
                        IndexMap<std::uint64_t>& point_region, IndexSet& leftovers,
                        std::vector<Region>& regions, const FloodsegParams& params,
                        std::vector<std::int32_t>* labels, bool run_cca) {
    if (leftovers.empty()) return;
    if (regions.empty()) {
        if (labels != nullptr && run_cca) label_components(cloud, leftovers, params.epsilon, 0, *labels);
        return;
    }

    LeftoverPass pass{cloud,  tree,   point_region, leftovers, regions,
                      params, labels, params.epsilon_multiplier * params.epsilon, {}};
    IndexSet touched;
    pass.group_pass(touched);
    for (std::size_t r : touched) fit_region_plane(regions[r], cloud.pts);
    pass.point_pass();

    if (labels == nullptr || !run_cca || leftovers.empty()) return;
    std::int64_t largest = -1;
    for (std::int32_t v : *labels) largest = std::max<std::int64_t>(largest, v);
    label_components(cloud, leftovers, params.epsilon, std::max<std::int64_t>(largest + 1, 0), *labels);
}

}  // namespace floodseg
