#pragma once
// Last chance for points in no region: join an adjacent region whose plane
// suits them, by connected group first and then point by point, and, on
// request, label whatever is still left afresh per connected group.

#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/index_map.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/neighbour_cache.hpp"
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
// With `cache` given (made for params.epsilon, search_radius_approx zero),
// the neighbour lists come through it.
template <class RegionMap>
void collect_adjacent_regions(const PointCloud& cloud, const PointCloudKDTree& tree, const IndexSet& group,
                              const RegionMap& point_region, const FloodsegParams& params,
                              std::vector<RadiusItem>& neighbours, IndexSet& adjacent,
                              NeighbourCache* cache = nullptr);

// The neighbour through which a leftover point would join a region: for
// every neighbour q (in the given order) that belongs to a region r, the
// score is plane_distance(p, r) / max(tolerance, 1e-8) + d² / max(epsilon,
// 1e-8); the first lowest score wins.
struct ScoredRegion {
    bool found = false;
    std::uint64_t region = 0;
    float plane_distance = 0.0f;
};
template <class RegionMap>
ScoredRegion best_scored_region(const Point3f& p, const std::vector<RadiusItem>& neighbours,
                                const RegionMap& point_region, const std::vector<Region>& regions,
                                float tolerance, float epsilon);

// best_scored_region over p's neighbours as the sorted radius query at p
// (radius value params.epsilon, approximation params.search_radius_approx)
// lists them. The lowest score is found without sorting where the order
// cannot matter; where it can (a NaN score, or two regions sharing the lowest
// score at the same distance, whose order the sort leaves open) the sorted
// query decides. `p` is the point of `row`; `neighbours` is a reusable query
// buffer; `cache` as for collect_adjacent_regions.
template <class RegionMap>
ScoredRegion best_region_near(const PointCloudKDTree& tree, std::size_t row, const Point3f& p,
                              const RegionMap& point_region, const std::vector<Region>& regions,
                              float tolerance, const FloodsegParams& params, std::vector<RadiusItem>& neighbours,
                              NeighbourCache* cache = nullptr);

// The points of the regions and the points of none, which the leftover
// passes change in place: `point_region` maps every region point to its index
// in `regions`; `leftovers` is disjoint from its keys.
template <class RegionMap>
struct RegionAssignment {
    RegionMap& point_region;
    IndexSet& leftovers;
    std::vector<Region>& regions;
};
template <class RegionMap>
RegionAssignment(RegionMap&, IndexSet&, std::vector<Region>&) -> RegionAssignment<RegionMap>;

// Where the leftover passes take their neighbour lists from when searches are
// exact (with an approximate search every query walks the tree): lists that
// the caller already keeps for radius value epsilon, or lists the passes keep
// themselves, within the caller's budget or, by default, one of their own.
class NeighbourSource {
public:
    NeighbourSource() = default;
    static NeighbourSource kept_in(NeighbourCache& cache) { return NeighbourSource(&cache); }
    static NeighbourSource within(CacheBudget& budget) { return NeighbourSource(&budget); }

    // The caller's lists, or null.
    NeighbourCache* cache() const {
        NeighbourCache* const* cache = std::get_if<NeighbourCache*>(&from_);
        return cache != nullptr ? *cache : nullptr;
    }
    // The caller's budget for lists of the passes' own, or null.
    CacheBudget* budget() const {
        CacheBudget* const* budget = std::get_if<CacheBudget*>(&from_);
        return budget != nullptr ? *budget : nullptr;
    }

private:
    template <class From>
    explicit NeighbourSource(From* from) : from_(from) {}

    std::variant<std::monostate, NeighbourCache*, CacheBudget*> from_;
};

// The functions here take the region map as an IndexMap<std::uint64_t> (a
// chunk's points) or a DenseIndexMap (the whole cloud's); both are built in.
//
// Moves leftovers into adjacent regions in place. With `labels` given (the
// cloud's, one per point), attached points get their region's index and
// every connected group still left gets a fresh label above the largest one
// (its points stay in the leftovers); without, only the assignment changes.
template <class RegionMap>
void reassign_leftovers(const PointCloud& cloud, const PointCloudKDTree& tree, const FloodsegParams& params,
                        RegionAssignment<RegionMap> assignment, std::vector<std::int32_t>* labels,
                        NeighbourSource neighbours = {});

}  // namespace floodseg
