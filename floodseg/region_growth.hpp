#pragma once
// Growth of one planar region from a seed in waves, with periodic refits.
// Shared by SeededGrower (whole cloud) and the chunk worker (its remaining set).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/params.hpp"

namespace floodseg {

// Reusable buffers of the growth loop.
struct GrowthScratch {
    std::vector<RadiusItem> neighbours;
    OffsetColumns offsets;
    // Neighbour lists to reuse, when the owner keeps them (see NeighbourCache).
    NeighbourCache* cache = nullptr;
    // The tree's flat copy, with which the cache's walks leave out subtrees
    // that hold no candidate (optional).
    const FlatKdTree* flat = nullptr;
    // The candidates of one wave in order of first appearance, and a bit per
    // point row marking them while the wave collects (cleared after it).
    std::vector<std::size_t> candidates;
    IndexBits seen;
    // The same marks by tree position, when the candidates come from cached
    // neighbour lists.
    IndexBits seen_places;
    std::vector<std::size_t> frontier;
    std::vector<std::size_t> next_frontier;
    std::vector<std::size_t> released;
};

// Availability by tree position, where the available set keeps it.
inline const IndexBits* place_bits_of(const IndexPool& pool) { return pool.place_bits(); }
inline const IndexBits* place_bits_of(const SubsetPool& pool) { return pool.place_bits(); }
template <class Available>
const IndexBits* place_bits_of(const Available&) {
    return nullptr;
}

// Whether point m (coordinates pm, normal nm) joins the plane (o, n).
inline bool passes_growth_test(const Point3f& pm, const Point3f& nm, const Point3f& o, const Point3f& n,
                               const FloodsegParams& p, float cos_alpha) {
    const float dx = pm.x - o.x, dy = pm.y - o.y, dz = pm.z - o.z;
    const float len = std::sqrt((dx * dx + dy * dy) + dz * dz);
    float r = len / p.max_dist_from_cent;
    if (r < 0.0f) r = 0.0f;
    if (r > 1.0f) r = 1.0f;
    const float t = r * (1.0f - cos_alpha) + cos_alpha;
    const float s = (nm.x * n.x + nm.y * n.y) + nm.z * n.z;
    const bool agrees = p.oriented_normals ? (s > t) : (std::fabs(s) > t);
    const float dist = std::fabs((dx * n.x + dy * n.y) + dz * n.z);
    return agrees && dist <= p.epsilon_multiplier * p.epsilon;
}

// The refit threshold after `current`: max(current + 1, ceil(multiplier ·
// current)) in double. A product that is NaN or negative stops the region's
// refits, and one beyond the uint64 range saturates, so no out-of-range
// float-to-integer conversion can happen.
inline std::uint64_t next_refit_threshold(std::uint64_t current, float multiplier) {
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    const double c = std::ceil(static_cast<double>(multiplier) * static_cast<double>(current));
    if (std::isnan(c) || c < 0.0) return kNever;
    const std::uint64_t grown = c >= 18446744073709551616.0 ? kNever : static_cast<std::uint64_t>(c);
    const std::uint64_t step = current == kNever ? kNever : current + 1;
    return grown > step ? grown : step;
}

// Grows a region from `seed` (already taken out of `available`). Accepted
// candidates leave `available`; members released by a refit return to it.
// `normal_of(i)` gives the normal of point i. With `retest_seed` false the
// seed is never released by a refit. `available` is an IndexSet, IndexPool or
// IndexBits: only its membership is read here.
template <class Available, class NormalOf>
Region grow_region(const PointCloud& cloud, const PointCloudKDTree& tree, const FloodsegParams& p,
                   float cos_alpha, std::size_t seed, Available& available, bool retest_seed,
                   const NormalOf& normal_of, GrowthScratch& s) {
    Region region;
    region.centroid = cloud.pts[seed];
    region.normal = normal_of(seed);
    region.members.insert(seed);
    s.frontier.clear();
    s.frontier.push_back(seed);
    s.seen.reserve_bound(cloud.pts.size());
    if (s.cache != nullptr) s.seen_places.reserve_bound(cloud.tree_rows.size());
    const std::uint32_t* rows = cloud.tree_rows.data();
    std::uint64_t next_refit = p.first_refit;

    while (!s.frontier.empty()) {
        // One query per frontier point; a point reached twice is tested once.
        // Availability does not change while the wave collects, so keeping
        // only available points gives the tested candidates in the same
        // order as collecting every neighbour and skipping the rest later.
        s.candidates.clear();
        const IndexBits* free_places = s.cache != nullptr ? place_bits_of(available) : nullptr;
        if (free_places != nullptr) {
            // The lists of consecutive frontier points come from one shared
            // walk, and are then read in frontier order. A leaf's inside
            // points are tested together: available by tree position and not
            // yet seen in this wave, lowest position first, as one at a time
            // would take them.
            // A subtree without an available point that this wave has not
            // seen yet gives no candidate, so the walks may leave it out. The
            // test reads up to 32 words; larger subtrees are entered.
            constexpr std::size_t kGroup = NeighbourCache::kGroup;
            const std::uint64_t* lists[kGroup];
            std::size_t counts[kGroup];
            const auto no_candidate = [free_places, &s](std::size_t first, std::size_t last) {
                return last - first <= 2048 && !free_places->any_in_except(first, last, s.seen_places);
            };
            for (std::size_t g = 0; g < s.frontier.size(); g += kGroup) {
                const std::size_t n = std::min(kGroup, s.frontier.size() - g);
                s.cache->neighbours_of_group(&s.frontier[g], n, lists, counts, s.flat, no_candidate);
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint64_t* entries = lists[j];
                    for (std::size_t e = 0; e < counts[j]; ++e) {
                        const std::size_t first = NeighbourCache::entry_first(entries[e]);
                        const std::uint32_t mask = NeighbourCache::entry_mask(entries[e]);
                        const unsigned width = 32u - static_cast<unsigned>(__builtin_clz(mask));
                        std::uint32_t take =
                            mask & free_places->bits_at(first, width) & ~s.seen_places.bits_at(first, width);
                        if (take == 0) continue;
                        s.seen_places.insert_bits_at(first, take);
                        for (; take != 0; take &= take - 1)
                            s.candidates.push_back(rows[first + static_cast<std::size_t>(__builtin_ctz(take))]);
                    }
                }
            }
        } else {
            for (std::size_t f : s.frontier) {
                for_each_neighbour_row_of(tree, s.cache, f, cloud.pts[f], p.epsilon, p.search_radius_approx,
                                          s.neighbours, [&available, &s](std::size_t c) {
                                              if (available.contains(c) && s.seen.insert(c))
                                                  s.candidates.push_back(c);
                                          });
            }
        }
        if (free_places != nullptr)
            for (std::size_t c : s.candidates) s.seen_places.erase(cloud.tree_positions[c]);
        for (std::size_t c : s.candidates) s.seen.erase(c);
        // Frontier points are accepted candidates, so each appears once.
        s.next_frontier.clear();
        for (std::size_t c : s.candidates) {
            if (!passes_growth_test(cloud.pts[c], normal_of(c), region.centroid, region.normal, p, cos_alpha))
                continue;
            region.members.insert(c);
            s.next_frontier.push_back(c);
            available.erase(c);
        }
        std::swap(s.frontier, s.next_frontier);

        if (region.members.size() >= next_refit) {
            next_refit = next_refit_threshold(next_refit, p.refit_multiplier);
            fit_region_plane(region, cloud.pts);
            s.released.clear();
            for (std::size_t m : region.members) {
                if (!retest_seed && m == seed) continue;
                if (!passes_growth_test(cloud.pts[m], normal_of(m), region.centroid, region.normal, p, cos_alpha))
                    s.released.push_back(m);
            }
            for (std::size_t m : s.released) {
                region.members.erase(m);
                available.insert(m);
            }
        }
    }
    return region;
}

}  // namespace floodseg
