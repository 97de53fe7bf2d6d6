#pragma once
// The clamped parameters of one merge call and the outcome of one merge run.

#include <cstdint>
#include <vector>

namespace patchweld {

struct MergeParams {
    float neighbor_radius = 0.05f;
    std::int32_t min_contact_points = 5;
    float planarity_threshold = 0.6f;
    float normal_angle_deg = 10.0f;
    float plane_distance_threshold = 0.03f;
    std::int32_t min_region_size = 20;
};

struct MergeResult {
    std::vector<std::int32_t> labels;
    std::int32_t num_points = 0;
    std::int32_t num_input_regions = 0;
    std::int32_t num_planar_regions = 0;
    std::int32_t num_adjacency_pairs = 0;
    std::int32_t num_merge_candidates = 0;
    std::int32_t num_output_regions = 0;
    double elapsed_seconds = 0.0;
    bool cancelled = false;
};

}  // namespace patchweld
