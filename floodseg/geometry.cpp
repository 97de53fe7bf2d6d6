/*
 * Derives plane quantities from 3×3 scatter matrices of neighbour offsets or region members,
 * solved with Eigen's self-adjoint eigensolver. Point normals, batched normals, region fits and
 * the seed gate all collect a scatter and then read the result off the eigen-decomposition.
 * Normals and fits take the eigenvector of the smallest eigenvalue, and the gate compares ratios
 * of the eigenvalues.
 */
#include "floodseg/geometry.hpp"

#include <Eigen/Dense>
#include <stdexcept>

#include "common/centroid_scatter.hpp"
#include "common/group_walk.hpp"
#include "common/scatter_product.hpp"

namespace floodseg {

namespace {

// Eigen lists eigenvalues in ascending order, so column 0 is the direction of least spread, which
// is the plane normal.
Point3f column0(const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>& es) {
    const auto v = es.eigenvectors().col(0);
    return Point3f{v(0), v(1), v(2)};
}

// The iterative 3×3 self-adjoint solver on a scatter matrix.
Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solve_scatter(const Eigen::Matrix3f& scatter) {
    return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>(scatter, Eigen::ComputeEigenvectors);
}

}  // namespace

void collect_neighbour_offsets(const PointCloudKDTree& tree, const Point3f& q, float radius_value, float eps,
                               OffsetColumns& out, std::vector<RadiusItem>& items) {
    // A zero approximation factor takes the exact offset path, which leaves `items` untouched.
    if (eps == 0.0f) {
        collect_radius_offsets(tree, q, radius_value, out);
        return;
    }
    out.clear();
    radius_neighbors_into(tree, q, radius_value, eps, false, items);
    // The offsets are taken relative to the query centre q, not to a centroid.
    for (const RadiusItem& item : items) {
        const Point3f& p = tree.dataset.pts[item.first];
        out.push(p.x - q.x, p.y - q.y, p.z - q.z);
    }
}

Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon, OffsetColumns& scratch) {
    const Point3f& p = cloud.pts[i];
    collect_radius_offsets(tree, p, epsilon, scratch);
    // Three or more offsets are needed before the default normal is replaced.
    if (scratch.size() < 3) return Point3f{0.0f, 0.0f, 1.0f};
    return column0(solve_scatter(offset_scatter(scratch)));
}

Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon) {
    OffsetColumns scratch;
    return estimate_point_normal(tree, cloud, i, epsilon, scratch);
}

// This guarantees that any n accepted by run fits one OffsetScatterBatch query set.
static_assert(NormalBatch::kSize <= OffsetScatterBatch::kMaxQueries, "a group fits one batch");

struct NormalBatch::Scratch {
    OffsetScatterBatch batch;
    OffsetScatter scatters[kSize];
};

NormalBatch::NormalBatch() : scratch_(new Scratch) {}
NormalBatch::~NormalBatch() = default;

void NormalBatch::run(const PointCloudKDTree& tree, const Point3f* pts, std::size_t n, float epsilon,
                      Point3f* normals) {
    // The check comes before the batch walk so that `scatters`, sized kSize, is never overrun.
    if (n > kSize) throw std::length_error("NormalBatch: more points than one batch holds");
    scratch_->batch.run(tree, pts, n, epsilon, scratch_->scatters);
    for (std::size_t j = 0; j < n; ++j) {
        const OffsetScatter& s = scratch_->scatters[j];
        // Same fewer-than-3 rule and default as the single-point path, so both give the same
        // normal.
        normals[j] = s.count < 3 ? Point3f{0.0f, 0.0f, 1.0f} : column0(solve_scatter(s.scatter));
    }
}

void fit_region_plane(Region& region, const std::vector<Point3f>& points) {
    // Empty members get the default centroid and normal instead of a fit over no points.
    if (region.members.empty()) {
        region.centroid = Point3f{0.0f, 0.0f, 0.0f};
        region.normal = Point3f{0.0f, 0.0f, 1.0f};
        return;
    }
    const CentroidScatter fit = centroid_scatter(points, region.members);
    region.centroid = fit.centroid;
    region.normal = column0(solve_scatter(fit.scatter));
}

bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params, OffsetColumns& offsets, std::vector<RadiusItem>& items) {
    if (!params.enable_seed_gating) return true;
    const Point3f& p = cloud.pts[seed];
    collect_neighbour_offsets(tree, p, params.epsilon, params.search_radius_approx, offsets, items);
    // Too few neighbours fail the gate before any eigen-solve.
    if (offsets.size() < params.seed_min_neighbors) return false;
    const auto es = solve_scatter(offset_scatter(offsets));
    // Ascending eigenvalues: l0 ≤ l1 ≤ l2.
    const Eigen::Vector3f ev = es.eigenvalues();
    // NaN eigenvalues fall to the floors: the comparisons below are false for NaN.
    const float l0 = ev(0) > 0.0f ? ev(0) : 0.0f;
    const float l1 = ev(1) > 0.0f ? ev(1) : 0.0f;
    // The floor on l2 keeps the divisions finite. Example: eigenvalues (0.01, 0.5, 1) give
    // planarity 0.49 and scattering 0.01.
    const float l2 = ev(2) > 1e-8f ? ev(2) : 1e-8f;
    const float planarity = (l1 - l0) / l2;
    const float scattering = l0 / l2;
    return params.seed_planarity_min <= planarity && scattering <= params.seed_scattering_max;
}

bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params) {
    OffsetColumns offsets;
    std::vector<RadiusItem> items;
    return seed_passes_gating(seed, cloud, tree, params, offsets, items);
}

}  // namespace floodseg
