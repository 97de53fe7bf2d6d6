#include "floodseg/parameter_estimation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "common/array_checks.hpp"
#include "common/clamps.hpp"
#include "common/kdtree_walk.hpp"
#include "common/morton_order.hpp"
#include "common/random_draw.hpp"
#include "common/scatter_product.hpp"
#include "common/timing.hpp"

namespace floodseg {

namespace {

constexpr std::size_t kSpacingNeighbors = 8;
constexpr float kFallbackSpacing = 0.05f;
constexpr int kCandidates = 8;
constexpr float kRadiusMultipliers[kCandidates] = {1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 10.0f};
constexpr float kMinRadius = 1e-4f;
constexpr std::size_t kMinPlanarNeighbors = 6;
constexpr float kMinEigenRatio = 3.0f;
constexpr float kMinSmallestEigenvalue = 1e-12f;
constexpr float kMinTau0 = 3.0f;
constexpr float kAlphaCoefficient = 0.125f;

// Median 8th-nearest-neighbour distance over the sample (the sample point
// itself counts as one of the 8); 0.05 when it is not positive. Points with
// fewer than 8 reachable points (small cloud, non-finite sample point)
// contribute nothing.
float base_spacing(const PointCloudKDTree& tree, const PointCloud& cloud,
                   const std::vector<std::uint32_t>& sample) {
    std::vector<float> spacing;
    spacing.reserve(sample.size());
    std::size_t rows[kSpacingNeighbors];
    float sq_dists[kSpacingNeighbors];
    for (std::uint32_t row : sample) {
        if (knn_neighbors(tree, cloud.pts[row], kSpacingNeighbors, rows, sq_dists) == kSpacingNeighbors) {
            spacing.push_back(std::sqrt(sq_dists[kSpacingNeighbors - 1]));
        }
    }
    const float base = median_in_place(spacing);
    return base > 0.0f ? base : kFallbackSpacing;
}

// Scratch space reused across the sample points.
struct ChoiceScratch {
    OffsetColumns offsets;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
};

// True when the neighbourhood's scatter about the sample point (not about
// the centroid, not divided by the count) is flat enough:
// lambda1 / max(lambda0, 1e-12) >= 3.
bool is_planar(ChoiceScratch& s) {
    s.solver.compute(offset_scatter(s.offsets), Eigen::EigenvaluesOnly);
    const Eigen::Vector3f& ev = s.solver.eigenvalues();
    const float ratio = ev(1) / std::max(ev(0), kMinSmallestEigenvalue);
    return ratio >= kMinEigenRatio;  // false for NaN
}

struct RadiusChoice {
    float radius;
    std::size_t neighbors;  // result count of the query at `radius`
};

// The first candidate radius value whose neighbourhood has at least 6 points
// and is planar; the largest candidate when none is.
// The offsets of each neighbourhood are gathered straight from the tree, in
// the order of the radius query's results, so the scatter sums run as over
// the query's list.
RadiusChoice choose_radius(const PointCloudKDTree& tree, const Point3f& p, const float (&radii)[kCandidates],
                           ChoiceScratch& s) {
    for (float r : radii) {
        collect_radius_offsets(tree, p, r, s.offsets);
        if (s.offsets.size() < kMinPlanarNeighbors) continue;
        if (is_planar(s)) return {r, s.offsets.size()};
    }
    // The loop's last query was the one at the largest candidate.
    return {radii[kCandidates - 1], s.offsets.size()};
}

// The sample rows in Morton order (non-finite rows last). Consecutive tree
// searches then touch nearby nodes and points, which keeps them in cache.
// The estimate does not depend on this order: every sample point's values
// are computed on their own and only their medians are used.
std::vector<std::uint32_t> locality_order(const PointCloud& cloud, std::vector<std::uint32_t> sample) {
    sort_rows_by_morton(sample, cloud.pts);
    return sample;
}

}  // namespace

std::vector<std::uint32_t> shuffled_sample(std::size_t n, std::size_t m, std::uint32_t seed) {
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::mt19937 gen(seed);
    // Step k of the shuffle only swaps position k with a later one, so the
    // first m positions are final once step m - 1 is done; the remaining
    // draws of the whole-list shuffle could not change the sample.
    for (std::size_t k = 0; k < m && k + 1 < n; ++k) {
        const std::uint64_t j = draw_position(gen, static_cast<std::uint64_t>(n - k));
        if (j != 0) std::swap(order[k], order[k + j]);
    }
    order.resize(m);
    return order;
}

float median_in_place(std::vector<float>& values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0f;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.end());
    if (n % 2 == 1) return *mid;
    const float lower = *std::max_element(values.begin(), mid);
    return (lower + *mid) * 0.5f;
}

std::uint64_t round_to_count(float value) {
    if (!(value > 0.0f)) return 0;
    const float rounded = std::round(value);  // halves away from zero
    // 2^64 is exact in float; anything at or above it (inf included) saturates
    // instead of overflowing the conversion.
    if (rounded >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

float alpha_radians(std::uint64_t tau, float tau0) {
    const float x = 1.0f - kAlphaCoefficient * static_cast<float>(tau) / tau0;
    return std::acos(std::clamp(x, -1.0f, 1.0f));
}

ParameterEstimate estimate_parameters(PointCloud& cloud, std::uint64_t sample_size, std::uint32_t seed) {
    ParameterEstimate out;
    const std::size_t n = cloud.pts.size();
    if (n == 0) return out;
    // The tree stores point indices as 32-bit values.
    require_rows_below_pow2(n, 32, "coords");

    const MonoClock::time_point start = MonoClock::now();
    const std::unique_ptr<PointCloudKDTree> tree = build_kdtree(cloud);
    const std::size_t m = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, sample_size)));
    const std::vector<std::uint32_t> sample = locality_order(cloud, shuffled_sample(n, m, seed));

    const float base = base_spacing(*tree, cloud, sample);
    float radii[kCandidates];
    for (int j = 0; j < kCandidates; ++j) radii[j] = clamp_at_least(kRadiusMultipliers[j] * base, kMinRadius);

    ChoiceScratch scratch;
    std::vector<RadiusChoice> choices;
    choices.reserve(m);
    for (std::uint32_t row : sample) choices.push_back(choose_radius(*tree, cloud.pts[row], radii, scratch));
    std::vector<float> chosen(m);
    for (std::size_t i = 0; i < m; ++i) chosen[i] = choices[i].radius;
    const float epsilon = clamp_at_least(median_in_place(chosen), kMinRadius);

    std::vector<float> counts(m);
    for (std::size_t i = 0; i < m; ++i) {
        // A point whose chosen radius value is epsilon itself already ran
        // this exact query.
        std::size_t k = choices[i].neighbors;
        if (choices[i].radius != epsilon) k = count_radius_neighbors(*tree, cloud.pts[sample[i]], epsilon);
        counts[i] = static_cast<float>(k);
    }
    const float tau0 = clamp_at_least(median_in_place(counts), kMinTau0);
    const std::uint64_t tau = round_to_count(tau0);
    const float angle = alpha_radians(tau, tau0);
    const MonoClock::time_point end = MonoClock::now();

    out.epsilon = epsilon;
    out.tau = tau;
    out.alpha_deg = angle * 180.0f / 3.1415927f;
    out.sample_size_used = m;
    out.tau0 = tau0;
    out.base_spacing = base;
    out.estimate_seconds = elapsed_seconds(start, end);
    return out;
}

}  // namespace floodseg
