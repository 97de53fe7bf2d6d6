#include <stdexcept>

#include "common/array_checks.hpp"
#include "features/bindings.hpp"
#include "features/eigen_features.hpp"
#include "features/float_args.hpp"

namespace features {

py::tuple compute_pcd_features_impl(double radius, double voxel_size, const FloatArray& positive_coords,
                                    const VoxelHashIndex* voxel_hash, ProgressState* progress) {
    if (voxel_hash == nullptr) throw std::runtime_error("");
    require_points_array(static_cast<long>(positive_coords.ndim()), positive_coords.shape(), "positive_coords");
    const AlignedElements<float> values(positive_coords);
    const CoordRows coords = coord_rows(positive_coords, values);
    require_rows_within(*voxel_hash, coords.rows);
    const auto n = static_cast<py::ssize_t>(coords.rows);
    // Allocated unfilled: every row is written by the loop unless a cancel skips it.
    py::array_t<float> eigenvalues({n, py::ssize_t(3)});
    py::array_t<float> normals({n, py::ssize_t(3)});
    float* eig_out = eigenvalues.mutable_data();
    float* nrm_out = normals.mutable_data();
    const float r = narrow_to_float(radius);
    const float s = narrow_to_float(voxel_size);
    {
        // One release for the whole loop, so other threads can poll and cancel.
        py::gil_scoped_release release;
        compute_pcd_features(*voxel_hash, coords, r, s, progress, eig_out, nrm_out);
    }
    return py::make_tuple(eigenvalues, normals);
}

}  // namespace features
