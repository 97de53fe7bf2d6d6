#include "floodseg/geometry.hpp"

#include <Eigen/Dense>
#include <stdexcept>

#include "common/group_walk.hpp"
#include "common/scatter_product.hpp"

namespace floodseg {

namespace {

// S = AᵀA summed as Eigen's product sums it at its default cache sizes, then
// the iterative 3×3 self-adjoint solver.
Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solve_scatter(const Eigen::MatrixXf& a) {
    const Eigen::Matrix3f s =
        column_scatter_product(a.col(0).data(), a.col(1).data(), a.col(2).data(), static_cast<std::size_t>(a.rows()));
    return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>(s, Eigen::ComputeEigenvectors);
}

Point3f column0(const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>& es) {
    const auto v = es.eigenvectors().col(0);
    return Point3f{v(0), v(1), v(2)};
}

Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solve_offsets(const OffsetColumns& offsets) {
    return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>(offset_scatter(offsets), Eigen::ComputeEigenvectors);
}

}  // namespace

void collect_neighbour_offsets(const PointCloudKDTree& tree, const Point3f& q, float radius_value, float eps,
                               OffsetColumns& out, std::vector<RadiusItem>& items) {
    if (eps == 0.0f) {
        collect_radius_offsets(tree, q, radius_value, out);
        return;
    }
    out.clear();
    radius_neighbors_into(tree, q, radius_value, eps, false, items);
    for (const RadiusItem& item : items) {
        const Point3f& p = tree.dataset.pts[item.first];
        out.push(p.x - q.x, p.y - q.y, p.z - q.z);
    }
}

Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon, OffsetColumns& scratch) {
    const Point3f& p = cloud.pts[i];
    collect_radius_offsets(tree, p, epsilon, scratch);
    if (scratch.size() < 3) return Point3f{0.0f, 0.0f, 1.0f};
    return column0(solve_offsets(scratch));
}

Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon) {
    OffsetColumns scratch;
    return estimate_point_normal(tree, cloud, i, epsilon, scratch);
}

static_assert(NormalBatch::kSize <= OffsetScatterBatch::kMaxQueries, "a group fits one batch");

struct NormalBatch::Scratch {
    OffsetScatterBatch batch;
    OffsetScatter scatters[kSize];
};

NormalBatch::NormalBatch() : scratch_(new Scratch) {}
NormalBatch::~NormalBatch() = default;

void NormalBatch::run(const PointCloudKDTree& tree, const Point3f* pts, std::size_t n, float epsilon,
                      Point3f* normals) {
    if (n > kSize) throw std::length_error("NormalBatch: more points than one batch holds");
    scratch_->batch.run(tree, pts, n, epsilon, scratch_->scatters);
    for (std::size_t j = 0; j < n; ++j) {
        const OffsetScatter& s = scratch_->scatters[j];
        normals[j] = s.count < 3 ? Point3f{0.0f, 0.0f, 1.0f}
                                 : column0(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>(
                                       s.scatter, Eigen::ComputeEigenvectors));
    }
}

void fit_region_plane(Region& region, const std::vector<Point3f>& points) {
    const std::size_t n = region.members.size();
    if (n == 0) {
        region.centroid = Point3f{0.0f, 0.0f, 0.0f};
        region.normal = Point3f{0.0f, 0.0f, 1.0f};
        return;
    }
    Eigen::MatrixXf a(static_cast<Eigen::Index>(n), 3);
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    Eigen::Index row = 0;
    for (std::size_t m : region.members) {
        const Point3f& p = points[m];
        a(row, 0) = p.x;
        a(row, 1) = p.y;
        a(row, 2) = p.z;
        sx += p.x;
        sy += p.y;
        sz += p.z;
        ++row;
    }
    const float count = static_cast<float>(n);
    const Point3f c{sx / count, sy / count, sz / count};
    a.col(0).array() -= c.x;
    a.col(1).array() -= c.y;
    a.col(2).array() -= c.z;
    region.centroid = c;
    region.normal = column0(solve_scatter(a));
}

bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params, OffsetColumns& offsets, std::vector<RadiusItem>& items) {
    if (!params.enable_seed_gating) return true;
    const Point3f& p = cloud.pts[seed];
    collect_neighbour_offsets(tree, p, params.epsilon, params.search_radius_approx, offsets, items);
    if (offsets.size() < params.seed_min_neighbors) return false;
    const auto es = solve_offsets(offsets);
    const Eigen::Vector3f ev = es.eigenvalues();
    // NaN eigenvalues fall to the floors: the comparisons below are false for NaN.
    const float l0 = ev(0) > 0.0f ? ev(0) : 0.0f;
    const float l1 = ev(1) > 0.0f ? ev(1) : 0.0f;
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
