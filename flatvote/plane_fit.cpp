#include "flatvote/plane_fit.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "common/centroid_scatter.hpp"
#include "common/group_walk.hpp"
#include "common/scatter_product.hpp"
#include "common/squared_norm.hpp"

namespace flatvote {

namespace {

// Unit vector of the solver's first eigenvector (smallest eigenvalue), or
// false when the solver failed or the vector is too short to normalise. A
// NaN length counts as too short.
bool smallest_unit_eigenvector(const Eigen::Matrix3f& scatter, Point3f& out) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float len = std::sqrt(squared_norm(v(0), v(1), v(2)));
    if (!(len >= 1e-8f)) return false;
    out = Point3f{v(0) / len, v(1) / len, v(2) / len};
    return true;
}

Point3f normal_from_offsets(const OffsetColumns& offsets) {
    const Point3f fallback{0.0f, 0.0f, 1.0f};
    if (offsets.size() < 3) return fallback;
    Point3f normal;
    return smallest_unit_eigenvector(offset_scatter(offsets), normal) ? normal : fallback;
}

}  // namespace

Point3f estimate_unit_normal(const PointCloudKDTree& tree, std::size_t i, float epsilon, OffsetColumns& offsets) {
    collect_radius_offsets(tree, tree.dataset.pts[i], epsilon, offsets);
    return normal_from_offsets(offsets);
}

void estimate_unit_normals(PointCloud& cloud, const PointCloudKDTree& tree, float epsilon) {
    cloud.normals.assign(cloud.pts.size(), Point3f{0.0f, 0.0f, 1.0f});
    // Each normal depends on its own query alone, so the points are visited in
    // the tree's leaf order, where consecutive queries walk the same nodes and
    // share one walk in groups, rather than in row order. Points kept out of
    // the tree (non-finite) have no neighbours and keep (0, 0, 1).
    constexpr std::size_t kGroup = OffsetScatterBatch::kMaxQueries;
    OffsetScatterBatch batch;
    OffsetScatter scatters[kGroup];
    const Point3f fallback{0.0f, 0.0f, 1.0f};
    const std::size_t n = cloud.tree_pts.size();
    for (std::size_t begin = 0; begin < n; begin += kGroup) {
        const std::size_t size = std::min(kGroup, n - begin);
        batch.run(tree, &cloud.tree_pts[begin], size, epsilon, scatters);
        for (std::size_t j = 0; j < size; ++j) {
            Point3f normal = fallback;
            if (scatters[j].count >= 3 && !smallest_unit_eigenvector(scatters[j].scatter, normal)) normal = fallback;
            cloud.normals[cloud.tree_row(begin + j)] = normal;
        }
    }
}

bool refit_plane(const std::vector<Point3f>& pts, const std::vector<std::uint64_t>& component, PlaneFit& out) {
    if (component.size() < 3) return false;
    const CentroidScatter fit = centroid_scatter(pts, component);
    const Point3f& centroid = fit.centroid;
    Point3f normal;
    if (!smallest_unit_eigenvector(fit.scatter, normal)) return false;
    out.centroid = centroid;
    out.normal = normal;
    out.d = -(normal.x * centroid.x + normal.y * centroid.y + normal.z * centroid.z);
    return true;
}

}  // namespace flatvote
