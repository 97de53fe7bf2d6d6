#pragma once
// Turns the per-chunk results of a segmentation run into one labelling:
// global region ids, home-chunk labels, the union of regions that different
// chunks found for the same points, and the dense renumbering and refit of
// the resulting groups.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/segmentation_records.hpp"

namespace floodseg {

// The global ids of the regions that took each point. Within a chunk a point
// joins one region at most, so only points in the overlap of several chunks
// have more than one: the first claim has a slot per point (4 bytes), the
// others go to a side list.
class ClaimTable {
public:
    ClaimTable() = default;
    explicit ClaimTable(std::size_t points) : first_(points, 0) {}

    std::size_t size() const { return first_.size(); }
    // `region` below 2^31.
    void add(std::size_t point, std::uint64_t region) {
        std::uint32_t& slot = first_[point];
        if (slot == 0)
            slot = static_cast<std::uint32_t>(region + 1);
        else
            more_.emplace_back(point, region);
    }
    // The claims of `point`, the first one first.
    std::vector<std::uint64_t> of(std::size_t point) const;
    // Calls f(list) with the distinct claims, ascending, of every point that
    // more than one claim names.
    template <class F>
    void for_each_shared(F&& f);

private:
    std::vector<std::uint32_t> first_;  // region + 1; 0 = none
    std::vector<std::pair<std::uint64_t, std::uint64_t>> more_;  // (point, region)
};

struct CollectedChunks {
    std::vector<Region> regions;  // global id = position
    ClaimTable claims;
    std::uint64_t num_regions_pre_merge = 0;
};

// Moves every chunk's regions, in chunk order, into one global list, records
// for every point the global ids of all regions (of any chunk) that took it,
// and writes each core point's label from its home chunk (-1 when that chunk
// left it unassigned). `results` holds one record per chunk, at the chunk's
// position, and is left empty (regions, point maps and leftovers released);
// `labels` has one entry per point.
CollectedChunks collect_chunk_results(const std::vector<Chunk>& chunks, std::vector<ChunkResult>& results,
                                      std::vector<std::int32_t>& labels);

// max(distance_factor, 0) * epsilon; a NaN factor counts as 0.
float merge_distance_threshold(float distance_factor, float epsilon);

// Whether two regions' planes agree: normals within `angle_deg` of each other
// (sign ignored; a NaN angle passes) and each centroid within `threshold` of
// the other's plane (a NaN distance fails).
bool planes_agree(const Region& a, const Region& b, float angle_deg, float threshold);

// With merging enabled, unites every pair of regions that share a claimed
// point and whose planes agree. Then numbers the groups densely in order of
// their smallest global id, rewrites every label >= 0 to its group id,
// rebuilds each group's members from the labelled points only and refits its
// plane over cloud.pts. Returns one region per group (groups without a
// labelled point included, empty). Of `regions` only the planes are read, so
// their members may have been released.
std::vector<Region> merge_chunk_regions(std::vector<Region>& regions, ClaimTable& claims,
                                        const MergeOptions& options, float epsilon, const PointCloud& cloud,
                                        std::vector<std::int32_t>& labels);

template <class F>
void ClaimTable::for_each_shared(F&& f) {
    std::sort(more_.begin(), more_.end());
    std::vector<std::uint64_t> list;
    for (std::size_t k = 0; k < more_.size();) {
        const std::uint64_t point = more_[k].first;
        list.assign(1, static_cast<std::uint64_t>(first_[point]) - 1);
        for (; k < more_.size() && more_[k].first == point; ++k) list.push_back(more_[k].second);
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        if (list.size() >= 2) f(static_cast<const std::vector<std::uint64_t>&>(list));
    }
}

}  // namespace floodseg
