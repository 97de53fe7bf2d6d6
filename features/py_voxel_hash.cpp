/*
 * Python entry points for voxel keying: each narrows its double arguments to float32 and calls
 * voxel_key or compute_voxel_hash, the latter after checking the coordinate array and its row
 * count.
 */
#include <utility>

#include "common/array_checks.hpp"
#include "features/bindings.hpp"
#include "features/float_args.hpp"

namespace features {

std::uint64_t voxel_key_impl(double x, double y, double z, double inv_s) {
    return voxel_key(narrow_to_float(x), narrow_to_float(y), narrow_to_float(z), narrow_to_float(inv_s));
}

VoxelHashIndex compute_voxel_hash_impl(const FloatArray& positive_coords, double inv_s) {
    require_points_array(static_cast<long>(positive_coords.ndim()), positive_coords.shape(), "positive_coords");
    const AlignedElements<float> values(positive_coords);
    const CoordRows coords = coord_rows(positive_coords, values);
    require_indexable_rows(coords.rows);
    const float inv = narrow_to_float(inv_s);
    VoxelHashIndex index;
    {
        // The build reads only the coordinate buffer, which the caller keeps alive.
        py::gil_scoped_release release;
        index = compute_voxel_hash(coords, inv);
    }
    // Returned by value, so pybind11 moves the built index into the holder of a new VoxelHash.
    return index;
}

}  // namespace features
