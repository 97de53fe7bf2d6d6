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

#include "common/clamps.hpp"
#include "common/morton_order.hpp"
#include "common/random_draw.hpp"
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
    std::vector<RadiusItem> neighbors;
    Eigen::Matrix<float, Eigen::Dynamic, 3> offsets;
    std::vector<float> dx, dy, dz;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
};

// offsets^T * offsets for the k x 3 table held in s.dx, s.dy, s.dz, equal bit
// for bit to Eigen's product on s.offsets. Short tables go through Eigen
// itself (its coefficient-wise product). Longer ones take Eigen's blocked
// product, where with three result rows and columns every entry falls to the
// one-row-by-one-column kernel: the depth is cut into blocks of kc items
// (Eigen's choice from the cache sizes), each block's products are added one
// after another to a zero accumulator, and each block total is then added to
// the entry. Summing the six distinct entries directly avoids the nine
// separate passes of the product.
Eigen::Matrix3f offset_scatter(ChoiceScratch& s) {
    const std::size_t k = s.dx.size();
    if (k + 6 < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD) {
        s.offsets.resize(static_cast<Eigen::Index>(k), 3);
        for (std::size_t i = 0; i < k; ++i) {
            const Eigen::Index r = static_cast<Eigen::Index>(i);
            s.offsets(r, 0) = s.dx[i];
            s.offsets(r, 1) = s.dy[i];
            s.offsets(r, 2) = s.dz[i];
        }
        return s.offsets.transpose() * s.offsets;
    }
    Eigen::Index kc = static_cast<Eigen::Index>(k);
    Eigen::Index mc = 3;
    Eigen::Index nc = 3;
    Eigen::internal::computeProductBlockingSizes<float, float, 1>(kc, mc, nc, Eigen::Index(1));
    const std::size_t block = kc > 0 ? static_cast<std::size_t>(kc) : k;
    float txx = 0.0f, txy = 0.0f, txz = 0.0f, tyy = 0.0f, tyz = 0.0f, tzz = 0.0f;
    for (std::size_t begin = 0; begin < k; begin += block) {
        const std::size_t end = std::min(begin + block, k);
        float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
        for (std::size_t j = begin; j < end; ++j) {
            const float x = s.dx[j];
            const float y = s.dy[j];
            const float z = s.dz[j];
            xx = xx + x * x;
            xy = xy + y * x;
            xz = xz + z * x;
            yy = yy + y * y;
            yz = yz + z * y;
            zz = zz + z * z;
        }
        txx = txx + xx;
        txy = txy + xy;
        txz = txz + xz;
        tyy = tyy + yy;
        tyz = tyz + yz;
        tzz = tzz + zz;
    }
    Eigen::Matrix3f scatter;
    scatter << txx, txy, txz, txy, tyy, tyz, txz, tyz, tzz;
    return scatter;
}

// True when the neighbourhood's scatter about `p` (not about the centroid,
// not divided by the count) is flat enough: lambda1 / max(lambda0, 1e-12) >= 3.
bool is_planar(const PointCloud& cloud, const Point3f& p, ChoiceScratch& s) {
    const std::size_t k = s.neighbors.size();
    s.dx.resize(k);
    s.dy.resize(k);
    s.dz.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
        const Point3f& q = cloud.pts[s.neighbors[i].first];
        s.dx[i] = q.x - p.x;
        s.dy[i] = q.y - p.y;
        s.dz[i] = q.z - p.z;
    }
    const Eigen::Matrix3f scatter = offset_scatter(s);
    s.solver.compute(scatter, Eigen::EigenvaluesOnly);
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
RadiusChoice choose_radius(const PointCloudKDTree& tree, const PointCloud& cloud, const Point3f& p,
                           const float (&radii)[kCandidates], ChoiceScratch& s) {
    for (float r : radii) {
        radius_neighbors_into(tree, p, r, 0.0f, false, s.neighbors);
        if (s.neighbors.size() < kMinPlanarNeighbors) continue;
        if (is_planar(cloud, p, s)) return {r, s.neighbors.size()};
    }
    // The loop's last query was the one at the largest candidate.
    return {radii[kCandidates - 1], s.neighbors.size()};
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
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("coords must hold fewer than 2^32 points");
    }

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
    for (std::uint32_t row : sample) choices.push_back(choose_radius(*tree, cloud, cloud.pts[row], radii, scratch));
    std::vector<float> chosen(m);
    for (std::size_t i = 0; i < m; ++i) chosen[i] = choices[i].radius;
    const float epsilon = clamp_at_least(median_in_place(chosen), kMinRadius);

    std::vector<float> counts(m);
    for (std::size_t i = 0; i < m; ++i) {
        // A point whose chosen radius value is epsilon itself already ran
        // this exact query.
        std::size_t k = choices[i].neighbors;
        if (choices[i].radius != epsilon) {
            radius_neighbors_into(*tree, cloud.pts[sample[i]], epsilon, 0.0f, false, scratch.neighbors);
            k = scratch.neighbors.size();
        }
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
