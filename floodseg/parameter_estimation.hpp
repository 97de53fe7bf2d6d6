#pragma once
// Proposes epsilon, tau and alpha_deg for a cloud from a seeded random sample
// of its points.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace floodseg {

struct ParameterEstimate {
    float epsilon = 0.03f;
    std::uint64_t tau = 80;
    float alpha_deg = 29.0f;
    std::uint64_t sample_size_used = 0;  // 0 only for an empty cloud
    float tau0 = 0.0f;
    float base_spacing = 0.0f;
    double estimate_seconds = 0.0;
};

// Runs the whole estimation on `cloud` (builds its own KD-tree over it). An
// empty cloud gives the default record above at once.
ParameterEstimate estimate_parameters(PointCloud& cloud, std::uint64_t sample_size, std::uint32_t seed);

// The first `m` entries of 0..n-1 after a whole-list shuffle driven by an
// mt19937 seeded with `seed` (m <= n < 2^32): for k = 0, 1, ... position k is
// swapped with position k + draw_position(gen, n - k).
std::vector<std::uint32_t> shuffled_sample(std::size_t n, std::size_t m, std::uint32_t seed);

// Median of `values` (reordered in place); the mean of the two middle values,
// in float, for an even count; 0 for an empty list. The values must not be NaN.
float median_in_place(std::vector<float>& values);

// Rounds half away from zero to an unsigned count; NaN and values below 0 give
// 0, values beyond the uint64 range give its maximum.
std::uint64_t round_to_count(float value);

// acos(clamp(1 - 0.125 * tau / tau0, -1, 1)) in float, in radians.
float alpha_radians(std::uint64_t tau, float tau0);

}  // namespace floodseg
