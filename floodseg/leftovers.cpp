/*
 * Gives points that belong to no region a last chance to join one. reassign_leftovers handles the
 * empty cases, borrows or builds a neighbour cache, then runs the group pass over voxel-connected
 * components of the leftovers, hands the regions it touched to fit_region_plane, and runs the
 * point pass. With labels, it finally numbers the groups still left above the largest label. Both
 * passes change point_region, the regions' members, the leftovers and the labels together through
 * attach. The macro at the end instantiates every template here for the two region map types.
 */
#include "floodseg/leftovers.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "floodseg/voxel_components.hpp"

namespace floodseg {

template <class RegionMap>
void collect_adjacent_regions(const PointCloud& cloud, const PointCloudKDTree& tree, const IndexSet& group,
                              const RegionMap& point_region, const FloodsegParams& params,
                              std::vector<RadiusItem>& neighbours, IndexSet& adjacent, NeighbourCache* cache) {
    // The region indices go into an IndexSet, so a region reached through many neighbours is
    // listed once, in the order it was first reached.
    adjacent.clear();
    const auto note = [&point_region, &adjacent](std::size_t row) {
        const std::uint64_t* r = point_region.find(row);
        if (r != nullptr) adjacent.insert(static_cast<std::size_t>(*r));
    };
    for (std::size_t p : group) {
        // Only membership matters here, so the results need no sorting.
        if (cache != nullptr)
            cache->for_each_row(p, note);
        else
            for_each_neighbour_row(tree, cloud.pts[p], params.epsilon, params.search_radius_approx, neighbours, note);
    }
}

namespace {

// Bundles the caller's state with a neighbour buffer reused by every query; group_pass must run
// before point_pass.
template <class RegionMap>
struct LeftoverPass {
    const PointCloud& cloud;
    const PointCloudKDTree& tree;
    RegionMap& point_region;
    IndexSet& leftovers;
    std::vector<Region>& regions;
    const FloodsegParams& params;
    std::vector<std::int32_t>* labels;
    float tolerance;
    NeighbourCache* cache;
    std::vector<RadiusItem> neighbours;

    // Updates label, region map, region members and leftovers together so they stay consistent;
    // the leftovers erase moves the last leftover into p's position, which point_pass relies on.
    void attach(std::size_t p, std::uint64_t r) {
        if (labels != nullptr) (*labels)[p] = static_cast<std::int32_t>(r);
        point_region.set(p, r);
        regions[r].members.insert(p);
        leftovers.erase(p);
    }

    // Each point of every leftover component joins the adjacent region whose
    // plane is nearest, when that plane is within the tolerance.
    void group_pass(IndexSet& touched) {
        // The components are computed once, before any point joins, so attaching later erases from
        // the leftovers but not from these copies.
        const std::vector<IndexSet> components =
            voxel_connected_components(cloud.pts, leftovers, params.epsilon);
        IndexSet adjacent;
        for (const IndexSet& group : components) {
            // The adjacent set is fixed before any point of the group joins.
            collect_adjacent_regions(cloud, tree, group, point_region, params, neighbours, adjacent, cache);
            if (adjacent.empty()) continue;
            for (std::size_t p : group) {
                const Point3f& pt = cloud.pts[p];
                // Starts with the first adjacent region and replaces it only on a strictly smaller
                // distance, so on ties the region reached first wins: distances 0.3, 0.2, 0.2 pick
                // the second region.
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
                // Points beyond the tolerance stay leftovers for the point pass; touched lists the
                // regions that gained points.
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
        // Ends because each step either shrinks the leftovers or advances pos.
        while (pos < leftovers.size()) {
            const std::size_t p = leftovers.at(pos);
            const Point3f& pt = cloud.pts[p];
            const ScoredRegion best =
                best_region_near(tree, p, pt, point_region, regions, tolerance, params, neighbours, cache);
            // found is false when no neighbour of p is in a region; p then stays a leftover.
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
    // Used for what no region could take; the caller chooses first so the new labels follow the
    // existing ones.
    const std::vector<IndexSet> components = voxel_connected_components(cloud.pts, points, spacing);
    std::int64_t next = first;
    for (const IndexSet& group : components) {
        for (std::size_t p : group) labels[p] = static_cast<std::int32_t>(next);
        ++next;
    }
}

}  // namespace

template <class RegionMap>
ScoredRegion best_scored_region(const Point3f& p, const std::vector<RadiusItem>& neighbours,
                                const RegionMap& point_region, const std::vector<Region>& regions,
                                float tolerance, float epsilon) {
    // The clamps keep a zero tolerance or epsilon from dividing by zero.
    const float dist_scale = std::max(tolerance, 1e-8f);
    const float near_scale = std::max(epsilon, 1e-8f);
    ScoredRegion best;
    float best_score = 0.0f;
    for (const RadiusItem& item : neighbours) {
        const std::uint64_t* r = point_region.find(item.first);
        if (r == nullptr) continue;
        const float d = plane_distance(p, regions[static_cast<std::size_t>(*r)]);
        // With tolerance 0.1, epsilon 0.5, plane distance 0.05 and neighbour value 0.25, the score
        // is 0.5 + 0.5 = 1.0.
        const float score = d / dist_scale + item.second / near_scale;
        // A strict comparison keeps the first lowest score in the list's order.
        if (!best.found || score < best_score) {
            best.found = true;
            best.region = *r;
            best.plane_distance = d;
            best_score = score;
        }
    }
    return best;
}

template <class RegionMap>
ScoredRegion best_region_near(const PointCloudKDTree& tree, std::size_t row, const Point3f& p,
                              const RegionMap& point_region, const std::vector<Region>& regions,
                              float tolerance, const FloodsegParams& params, std::vector<RadiusItem>& neighbours,
                              NeighbourCache* cache) {
    const float eps = params.search_radius_approx;
    // Only exact searches take the unsorted path; approximate ones go straight to the sorted query
    // below.
    if (eps == 0.0f) {
        // In the sorted list the first lowest score wins: among the lowest
        // scores, the one at the smallest distance comes first. Only equal
        // distances are ordered by the sort itself, and those matter only
        // when they name different regions (plane_distance depends on the
        // region alone).
        const float dist_scale = std::max(tolerance, 1e-8f);
        const float near_scale = std::max(params.epsilon, 1e-8f);
        ScoredRegion best;
        float best_score = 0.0f;
        float best_dist = 0.0f;
        bool open = false;
        // Once open is set, every later neighbour is ignored and the sorted query decides instead.
        const auto consider = [&](std::size_t neighbour, float dist) {
            if (open) return;
            const std::uint64_t* r = point_region.find(neighbour);
            if (r == nullptr) return;
            const float d = plane_distance(p, regions[static_cast<std::size_t>(*r)]);
            const float score = d / dist_scale + dist / near_scale;
            if (std::isnan(score)) {
                open = true;
            } else if (!best.found || score < best_score || (score == best_score && dist < best_dist)) {
                best.found = true;
                best.region = *r;
                best.plane_distance = d;
                best_score = score;
                best_dist = dist;
            } else if (score == best_score && dist == best_dist && *r != best.region) {
                open = true;
            }
        };
        // The cache yields tree positions, so rows are looked up through tree_rows and distances
        // recomputed from those positions.
        if (cache != nullptr) {
            // Distances recomputed from the cached positions as the walk
            // computes them.
            const std::uint32_t* rows = tree.dataset.tree_rows.data();
            const float q[3] = {p.x, p.y, p.z};
            cache->for_each_position(row, [&](std::size_t pos) {
                consider(rows[pos], tree_sq_distance(tree.dataset, pos, q));
            });
        } else {
            for_each_neighbour(tree, p, params.epsilon, eps, neighbours, consider);
        }
        // A NaN score or an unresolved tie falls through to the full sorted query.
        if (!open) return best;
    }
    // Fills neighbours with the sorted results, which best_scored_region scans in order.
    radius_neighbors_into(tree, p, params.epsilon, eps, true, neighbours);
    return best_scored_region(p, neighbours, point_region, regions, tolerance, params.epsilon);
}

template <class RegionMap>
void reassign_leftovers(const PointCloud& cloud, const PointCloudKDTree& tree, const FloodsegParams& params,
                        RegionAssignment<RegionMap> assignment, std::vector<std::int32_t>* labels,
                        NeighbourSource neighbours) {
    IndexSet& leftovers = assignment.leftovers;
    std::vector<Region>& regions = assignment.regions;
    // With no regions nothing can be joined, so the leftovers are only labelled, starting at 0.
    if (leftovers.empty()) return;
    if (regions.empty()) {
        if (labels != nullptr) label_components(cloud, leftovers, params.epsilon, 0, *labels);
        return;
    }

    // Without lists from the caller, the group pass queries every leftover
    // and the point pass asks for most of them again: keep them from the
    // first query.
    NeighbourCache* cache = neighbours.cache();
    std::optional<CacheBudget> own_budget;
    std::optional<NeighbourCache> own;
    // A cache of its own is built only for exact searches and when the cloud is the tree's own
    // dataset; the optionals outlive both passes, so cache stays valid.
    if (cache == nullptr && params.search_radius_approx == 0.0f && &cloud == &tree.dataset) {
        CacheBudget* budget = neighbours.budget();
        // The passes' own budget is used only when the caller gives none.
        if (budget == nullptr) budget = &own_budget.emplace();
        own.emplace(tree, params.epsilon, *budget, true);
        cache = &*own;
    }
    LeftoverPass<RegionMap> pass{cloud, tree, assignment.point_region, leftovers, regions, params,
                                 labels, params.epsilon_multiplier * params.epsilon, cache, {}};
    IndexSet touched;
    pass.group_pass(touched);
    // Planes of regions that gained points go through fit_region_plane before the point pass,
    // which scores against those planes.
    for (std::size_t r : touched) fit_region_plane(regions[r], cloud.pts);
    pass.point_pass();

    if (labels == nullptr || leftovers.empty()) return;
    // Starting at -1 means empty or all-negative labels give a first new label of 0; with a
    // largest label of 7, the groups get 8, 9 and so on.
    std::int64_t largest = -1;
    for (std::int32_t v : *labels) largest = std::max<std::int64_t>(largest, v);
    label_components(cloud, leftovers, params.epsilon, std::max<std::int64_t>(largest + 1, 0), *labels);
}

// Explicit instantiations, so the template definitions can stay in this file.
#define FLOODSEG_LEFTOVERS_FOR(RegionMap)                                                                     \
    template void collect_adjacent_regions(const PointCloud&, const PointCloudKDTree&, const IndexSet&,         \
                                           const RegionMap&, const FloodsegParams&, std::vector<RadiusItem>&, \
                                           IndexSet&, NeighbourCache*);                                         \
    template ScoredRegion best_scored_region(const Point3f&, const std::vector<RadiusItem>&, const RegionMap&,  \
                                             const std::vector<Region>&, float, float);                         \
    template ScoredRegion best_region_near(const PointCloudKDTree&, std::size_t, const Point3f&,                \
                                           const RegionMap&, const std::vector<Region>&, float,                 \
                                           const FloodsegParams&, std::vector<RadiusItem>&, NeighbourCache*);   \
    template void reassign_leftovers(const PointCloud&, const PointCloudKDTree&, const FloodsegParams&,         \
                                     RegionAssignment<RegionMap>, std::vector<std::int32_t>*, NeighbourSource);

FLOODSEG_LEFTOVERS_FOR(IndexMap<std::uint64_t>)
FLOODSEG_LEFTOVERS_FOR(DenseIndexMap)
#undef FLOODSEG_LEFTOVERS_FOR

}  // namespace floodseg
