#pragma once
// Records passed between the chunk grid, the chunk workers and the
// reconciliation of a segment_planar_regions run.

#include <cstdint>
#include <string>
#include <vector>

#include "floodseg/geometry.hpp"
#include "floodseg/index_map.hpp"
#include "floodseg/index_set.hpp"

namespace floodseg {

// One cell of the chunk grid: its home points and its whole working set.
struct Chunk {
    std::uint64_t id = 0;
    std::vector<std::uint64_t> core;  // ascending
    IndexSet halo;                    // superset of core
};

struct ChunkingOptions {
    bool enabled = true;
    std::string mode = "auto";
    std::uint64_t target_points_per_chunk = 250000;
    std::uint64_t chunk_x = 1;
    std::uint64_t chunk_y = 1;
    std::uint64_t chunk_z = 1;
    float overlap_factor = 3.0f;
};

// What one chunk worker leaves behind.
struct ChunkResult {
    std::vector<Region> regions;                // chunk-local index = position
    IndexMap<std::uint64_t> point_region;       // member point -> chunk-local region
    IndexSet leftovers;                         // working-set points in no region
};

struct MergeOptions {
    bool enabled = true;
    float angle_deg = 5.0f;
    float distance_factor = 3.0f;
};

}  // namespace floodseg
