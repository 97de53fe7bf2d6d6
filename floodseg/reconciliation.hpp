#pragma once
// Turns the per-chunk results of a segmentation run into one labelling:
// global region ids, home-chunk labels, the union of regions that different
// chunks found for the same points, and the dense renumbering and refit of
// the resulting groups.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/segmentation_records.hpp"

namespace floodseg {

struct CollectedChunks {
    std::vector<Region> regions;                       // global id = position
    std::vector<std::vector<std::uint64_t>> claims;    // per point: every region that took it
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
// labelled point included, empty). Sorts and deduplicates the claim lists;
// `regions` is only read.
std::vector<Region> merge_chunk_regions(std::vector<Region>& regions, std::vector<std::vector<std::uint64_t>>& claims,
                                        const MergeOptions& options, float epsilon, const PointCloud& cloud,
                                        std::vector<std::int32_t>& labels);

}  // namespace floodseg
