#include "features/eigen_features.hpp"

#include <Eigen/Eigenvalues>

#include "features/radius_search.hpp"

namespace features {

PointFeatures decompose_scatter(const ScatterSums& s) {
    Eigen::Matrix3f m;
    m << s.xx, s.xy, s.xz, s.xy, s.yy, s.yz, s.xz, s.yz, s.zz;
    // The general iterative method (not computeDirect); its status is not consulted.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(m);
    const Eigen::Vector3f& values = solver.eigenvalues();
    const Eigen::Matrix3f& vectors = solver.eigenvectors();
    PointFeatures out;
    for (int k = 0; k < 3; ++k) {
        out.eigenvalues[k] = values(k);
        out.normal[k] = vectors(k, 0);
    }
    return out;
}

void compute_pcd_features(const VoxelHashIndex& index, const CoordRows& coords, float radius, float voxel_size,
                          ProgressState* progress, float* eigenvalues, float* normals) {
    require_rows_within(index, coords.rows);
    if (progress) progress->reset(static_cast<std::int64_t>(coords.rows));
    constexpr std::int64_t kBatch = 64;
    std::int64_t batch = 0;
    RadiusScratch scratch;
    scratch.keep_ordered = true;
    for (std::size_t i = 0; i < coords.rows; ++i) {
        if (progress && progress->cancelled()) continue;
        const QueryPoint q{coords.x(i), coords.y(i), coords.z(i)};
        // Offsets from the point itself, summed in neighbour order.
        ScatterSums sums;
        for_each_radius_neighbor(index, coords, radius, q, voxel_size, scratch,
                                 [&sums](std::uint32_t, float dx, float dy, float dz) { sums.add(dx, dy, dz); });
        const PointFeatures f = decompose_scatter(sums);
        for (int k = 0; k < 3; ++k) {
            eigenvalues[3 * i + k] = f.eigenvalues[k];
            normals[3 * i + k] = f.normal[k];
        }
        if (progress && ++batch == kBatch) {
            progress->add_done(kBatch);
            batch = 0;
        }
    }
    if (progress && batch > 0) progress->add_done(batch);
}

}  // namespace features
