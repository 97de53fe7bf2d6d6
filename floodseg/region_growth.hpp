#pragma once
// Growth of one planar region from a seed in waves, with periodic refits.
// Shared by SeededGrower (whole cloud) and the chunk worker (its remaining set).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "common/squared_norm.hpp"
#include "floodseg/bit_sets.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/neighbour_cache.hpp"
#include "floodseg/neighbour_search.hpp"
#include "floodseg/params.hpp"
#include "floodseg/subset_pool.hpp"

namespace floodseg {

// Reusable buffers of the growth loop.
struct GrowthScratch {
    std::vector<RadiusItem> neighbours;
    OffsetColumns offsets;
    // Neighbour lists to reuse, when the owner keeps them (see NeighbourCache),
    // built at the growth's radius value with an exact search. They serve an
    // available set that keeps its membership by tree position; the waves of
    // other sets are collected by radius queries.
    NeighbourCache* cache = nullptr;
    // The tree's flat copy, with which the cache's walks leave out subtrees
    // that hold no candidate (optional).
    const FlatKdTree* flat = nullptr;
    // The candidates of one wave in order of first appearance.
    std::vector<std::size_t> candidates;
    // Marks on the candidates while a wave collects (cleared after it), in
    // the numbering of the collector that sets them.
    struct WaveMarks {
        SpanBits by_span;     // tree positions, over the span of a pool's places
        SparseBits by_place;  // tree positions
        IndexBits by_local;   // a SubsetPool's universe positions, listed in `locals`
        std::vector<std::size_t> locals;
        IndexBits by_row;     // point rows
    } marks;
    std::vector<std::size_t> frontier;
    std::vector<std::size_t> next_frontier;
    std::vector<std::size_t> released;
};

// Availability by tree position, where the available set keeps it.
inline const SparseBits* place_bits_of(const SubsetPool& pool) { return pool.place_bits(); }
template <class Available>
const SparseBits* place_bits_of(const Available&) {
    return nullptr;
}
inline const SpanBits* span_place_bits_of(const SubsetPool& pool) { return pool.span_place_bits(); }
template <class Available>
const SpanBits* span_place_bits_of(const Available&) {
    return nullptr;
}

// Whether the available set numbers its items locally (local_of,
// contains_local, universe_size), so that the wave's marks need not span the
// cloud.
template <class Available>
struct NumbersLocally : std::false_type {};
template <>
struct NumbersLocally<SubsetPool> : std::true_type {};

// Whether point m (coordinates pm, normal nm) joins the plane (o, n).
inline bool passes_growth_test(const Point3f& pm, const Point3f& nm, const Point3f& o, const Point3f& n,
                               const FloodsegParams& p, float cos_alpha) {
    const float dx = pm.x - o.x, dy = pm.y - o.y, dz = pm.z - o.z;
    const float len = std::sqrt(squared_norm(dx, dy, dz));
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

// What the test of one growth reads throughout: the cloud, the parameters
// and the normals (normal_of(i) gives the normal of point i).
template <class NormalOf>
struct GrowthTest {
    const PointCloud& cloud;
    const FloodsegParams& p;
    float cos_alpha;
    const NormalOf& normal_of;

    // Whether point m joins the region's plane.
    bool passes(std::size_t m, const Region& region) const {
        return passes_growth_test(cloud.pts[m], normal_of(m), region.centroid, region.normal, p, cos_alpha);
    }
};

// The walks' rule for the cached lists: a subtree without an available point
// that this wave has not seen yet gives no candidate, so the walks may leave
// it out. The test reads up to 32 words; larger subtrees are entered. One
// rule serves both forms of marks, so that the walk is built (and its leaf
// test inlined) once.
struct NoCandidateIn {
    const SparseBits* free_sparse;
    const SpanBits* free_span;
    const GrowthScratch::WaveMarks& seen;

    bool operator()(std::size_t first, std::size_t last) const {
        if (last - first > 2048) return false;
        return free_span != nullptr ? !free_span->any_in_except(first, last, seen.by_span)
                                    : !free_sparse->any_in_except(first, last, seen.by_place);
    }
};

// The wave collectors. Each puts into s.candidates the available neighbours
// of the frontier points, each once, in order of first appearance (frontier
// order, each point's neighbours in search order), and clears its marks
// again before it returns. Availability does not change while a wave
// collects, so keeping only available points gives the tested candidates in
// the same order as collecting every neighbour and skipping the rest later.

// From the cache's lists of the frontier, with availability and marks by
// tree position in one form (SpanBits or SparseBits; generic, so that each
// form gets its own loop).
template <class FreePlaces, class SeenPlaces>
void collect_wave_by_places(const PointCloud& cloud, const FreePlaces& free_places, SeenPlaces& seen_places,
                            const NoCandidateIn& no_candidate, GrowthScratch& s) {
    const std::uint32_t* rows = cloud.tree_rows.data();
    // The lists of consecutive frontier points come from one shared walk,
    // and are then read in frontier order. A leaf's inside points are
    // tested together: available by tree position and not yet seen in
    // this wave, lowest position first, as one at a time would take them.
    constexpr std::size_t kGroup = NeighbourCache::kGroup;
    const std::uint64_t* lists[kGroup];
    std::size_t counts[kGroup];
    for (std::size_t g = 0; g < s.frontier.size(); g += kGroup) {
        const std::size_t n = std::min(kGroup, s.frontier.size() - g);
        s.cache->neighbours_of_group(&s.frontier[g], n, lists, counts, s.flat, no_candidate);
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t* entries = lists[j];
            for (std::size_t e = 0; e < counts[j]; ++e) {
                const std::size_t first = NeighbourCache::entry_first(entries[e]);
                const std::uint32_t mask = NeighbourCache::entry_mask(entries[e]);
                const unsigned width = 32u - static_cast<unsigned>(__builtin_clz(mask));
                // Mostly nothing of a piece is free: the marks are read only
                // when something is.
                std::uint32_t take = mask & free_places.bits_at(first, width);
                if (take == 0) continue;
                take &= ~seen_places.bits_at(first, width);
                if (take == 0) continue;
                seen_places.insert_bits_at(first, take);
                for (; take != 0; take &= take - 1)
                    s.candidates.push_back(rows[first + static_cast<std::size_t>(__builtin_ctz(take))]);
            }
        }
    }
    for (std::size_t c : s.candidates) seen_places.erase(cloud.tree_positions[c]);
}

// By radius queries, with availability and marks by the available set's own
// numbering (a SubsetPool's universe positions).
template <class Available>
void collect_wave_by_local(const PointCloud& cloud, const PointCloudKDTree& tree, const FloodsegParams& p,
                           const Available& available, GrowthScratch& s) {
    GrowthScratch::WaveMarks& marks = s.marks;
    marks.by_local.reserve_bound(available.universe_size());
    marks.locals.clear();
    for (std::size_t f : s.frontier) {
        for_each_neighbour_row(tree, cloud.pts[f], p.epsilon, p.search_radius_approx, s.neighbours,
                               [&available, &s, &marks](std::size_t c) {
                                   const std::size_t u = available.local_of(c);
                                   if (u != SubsetPool::kOutside && available.contains_local(u) &&
                                       marks.by_local.insert(u)) {
                                       s.candidates.push_back(c);
                                       marks.locals.push_back(u);
                                   }
                               });
    }
    for (std::size_t u : marks.locals) marks.by_local.erase(u);
}

// By radius queries, with availability and marks by point row.
template <class Available>
void collect_wave_by_rows(const PointCloud& cloud, const PointCloudKDTree& tree, const FloodsegParams& p,
                          const Available& available, GrowthScratch& s) {
    IndexBits& seen = s.marks.by_row;
    seen.reserve_bound(cloud.pts.size());
    for (std::size_t f : s.frontier) {
        for_each_neighbour_row(tree, cloud.pts[f], p.epsilon, p.search_radius_approx, s.neighbours,
                               [&available, &s, &seen](std::size_t c) {
                                   if (available.contains(c) && seen.insert(c)) s.candidates.push_back(c);
                               });
    }
    for (std::size_t c : s.candidates) seen.erase(c);
}

// The test of a wave: the candidates that pass against the region's plane
// become members and the next frontier, and leave `available`.
template <class Available, class NormalOf>
void accept_wave(const GrowthTest<NormalOf>& test, Region& region, Available& available, GrowthScratch& s) {
    // Frontier points are accepted candidates, so each appears once.
    s.next_frontier.clear();
    for (std::size_t c : s.candidates) {
        if (!test.passes(c, region)) continue;
        region.members.insert(c);
        s.next_frontier.push_back(c);
        available.erase(c);
    }
    std::swap(s.frontier, s.next_frontier);
}

// The refit: the region's plane from its members, then every member that
// fails the test against it (but the seed, unless `retest_seed`) returns to
// `available`.
template <class Available, class NormalOf>
void refit_region(const GrowthTest<NormalOf>& test, std::size_t seed, bool retest_seed, Region& region,
                  Available& available, GrowthScratch& s) {
    fit_region_plane(region, test.cloud.pts);
    s.released.clear();
    for (std::size_t m : region.members) {
        if (!retest_seed && m == seed) continue;
        if (!test.passes(m, region)) s.released.push_back(m);
    }
    for (std::size_t m : s.released) {
        region.members.erase(m);
        available.insert(m);
    }
}

// Grows a region from `seed` (already taken out of `available`). Accepted
// candidates leave `available`; members released by a refit return to it.
// `normal_of(i)` gives the normal of point i. With `retest_seed` false the
// seed is never released by a refit. `available` is an IndexSet, SubsetPool
// or IndexBits: only its membership is read here.
template <class Available, class NormalOf>
Region grow_region(const PointCloud& cloud, const PointCloudKDTree& tree, const FloodsegParams& p,
                   float cos_alpha, std::size_t seed, Available& available, bool retest_seed,
                   const NormalOf& normal_of, GrowthScratch& s) {
    const GrowthTest<NormalOf> test{cloud, p, cos_alpha, normal_of};
    Region region;
    region.centroid = cloud.pts[seed];
    region.normal = normal_of(seed);
    region.members.insert(seed);
    s.frontier.clear();
    s.frontier.push_back(seed);
    std::uint64_t next_refit = p.first_refit;

    // Availability by tree position, in the form the available set keeps it
    // (the same for the whole growth), where the cached lists serve it.
    const SparseBits* free_sparse = s.cache != nullptr ? place_bits_of(available) : nullptr;
    const SpanBits* free_span = s.cache != nullptr ? span_place_bits_of(available) : nullptr;
    if (free_span != nullptr && !s.marks.by_span.same_span(*free_span)) s.marks.by_span.clear_to_span_of(*free_span);
    const NoCandidateIn no_candidate{free_sparse, free_span, s.marks};

    while (!s.frontier.empty()) {
        s.candidates.clear();
        if (free_span != nullptr) {
            collect_wave_by_places(cloud, *free_span, s.marks.by_span, no_candidate, s);
        } else if (free_sparse != nullptr) {
            collect_wave_by_places(cloud, *free_sparse, s.marks.by_place, no_candidate, s);
        } else if constexpr (NumbersLocally<Available>::value) {
            collect_wave_by_local(cloud, tree, p, available, s);
        } else {
            collect_wave_by_rows(cloud, tree, p, available, s);
        }
        accept_wave(test, region, available, s);
        if (region.members.size() >= next_refit) {
            next_refit = next_refit_threshold(next_refit, p.refit_multiplier);
            refit_region(test, seed, retest_seed, region, available, s);
        }
    }
    return region;
}

}  // namespace floodseg
