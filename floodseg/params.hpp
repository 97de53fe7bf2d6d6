/*
 * Plain default values for one growing run; nothing in this struct checks or clamps them.
 */
#pragma once
// floodseg's growing parameters after reading and clamping.

#include <cstddef>

namespace floodseg {

struct FloodsegParams {
    float epsilon = 0.03f;
    float refit_multiplier = 2.0f;
    float epsilon_multiplier = 3.0f;
    float epsilon_multiplier_average = 1.5f;
    float search_radius_approx = 0.0f;
    std::size_t tau = 80;
    std::size_t first_refit = 4;
    // 27 degrees times 3.1415927 / 180, about 0.4712 radians.
    float alpha = 27.0f * 3.1415927f / 180.0f;  // radians
    float confidence = 0.99f;
    float max_dist_from_cent = 50.0f;
    bool oriented_normals = false;
    bool verbose = false;
    bool perform_cca = true;
    bool enable_seed_gating = true;
    std::size_t seed_min_neighbors = 10;
    float seed_planarity_min = 0.2f;
    float seed_scattering_max = 0.35f;
    std::size_t failrate_window = 64;
    // The same 0.9 that size_rows gives each chunk's fail_threshold row before its first report.
    float failrate_threshold = 0.9f;
};

}  // namespace floodseg
