#pragma once
// Functions behind the Python surface of features; implemented in the py_*.cpp files.

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/py_aligned_input.hpp"
#include "common/py_float_array.hpp"
#include "features/progress.hpp"
#include "features/voxel_hash.hpp"

namespace features {

namespace py = pybind11;

// The rows of a checked (N,3) float32 array whose elements `values` holds
// aligned; the rows read through `values`, which must outlive them.
inline CoordRows coord_rows(const FloatArray& arr, const AlignedElements<float>& values) {
    return CoordRows{values.data(), static_cast<std::size_t>(arr.shape(0))};
}

std::uint64_t voxel_key_impl(double x, double y, double z, double inv_s);

VoxelHashIndex compute_voxel_hash_impl(const FloatArray& positive_coords, double inv_s);

py::array_t<std::uint32_t> get_neighbor_inds_radius_impl(double radius, const FloatArray& query, double voxel_size,
                                                         const VoxelHashIndex* voxel_hash,
                                                         const FloatArray& positive_coords);

py::tuple compute_pcd_features_impl(double radius, double voxel_size, const FloatArray& positive_coords,
                                     const VoxelHashIndex* voxel_hash, ProgressState* progress);

}  // namespace features
