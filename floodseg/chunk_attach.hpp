#pragma once
// Attachment of a chunk worker's leftover points to the chunk's regions:
// small connected groups as a whole, then single points.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/index_map.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/neighbour_cache.hpp"
#include "floodseg/params.hpp"

namespace floodseg {

// Indexes `regions` by point and moves suitable points of `remaining` into
// adjacent regions (refitting those that received a group). Returns the map
// from every region point to its region's position in `regions`. With
// `cache` given (made for params.epsilon, search_radius_approx zero), the
// neighbour lists come through it.
IndexMap<std::uint64_t> attach_chunk_leftovers(const PointCloud& cloud, const PointCloudKDTree& tree,
                                               const FloodsegParams& params, std::vector<Region>& regions,
                                               IndexSet& remaining, NeighbourCache* cache = nullptr);

}  // namespace floodseg
