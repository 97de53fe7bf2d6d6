/*
 * Answers one radius query from Python. It checks the query shape, the coordinate array and the
 * index against that array, then narrows the double arguments to float. It runs
 * collect_radius_neighbors with the GIL released and copies the row numbers it found into a new
 * uint32 NumPy array.
 */
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/array_checks.hpp"
#include "features/bindings.hpp"
#include "features/float_args.hpp"
#include "features/radius_search.hpp"

namespace features {

namespace {

// Only a flat (3,) or a single-row (1,3) array passes; any other shape, (3,1) among them, raises.
void require_query_point(const FloatArray& query) {
    const bool flat = query.ndim() == 1 && query.shape(0) == 3;
    const bool row = query.ndim() == 2 && query.shape(0) == 1 && query.shape(1) == 3;
    if (!flat && !row) throw std::runtime_error("query must be a (3,) or (1,3) float array");
}

}  // namespace

py::array_t<std::uint32_t> get_neighbor_inds_radius_impl(double radius, const FloatArray& query, double voxel_size,
                                                         const VoxelHashIndex* voxel_hash,
                                                         const FloatArray& positive_coords) {
    // A None voxel_hash arrives as a null pointer and is rejected here, before any array is
    // checked.
    if (voxel_hash == nullptr) throw std::runtime_error("");
    require_query_point(query);
    require_points_array(static_cast<long>(positive_coords.ndim()), positive_coords.shape(), "positive_coords");
    const AlignedElements<float> values(positive_coords);
    const CoordRows coords = coord_rows(positive_coords, values);
    require_rows_within(*voxel_hash, coords.rows);
    // Copied bytewise: the query array need not be aligned for float.
    float qv[3];
    std::memcpy(qv, array_bytes(query), sizeof(qv));
    const QueryPoint q{qv[0], qv[1], qv[2]};
    // Both are narrowed to the nearest float32, so magnitudes beyond float range become ±FLT_MAX
    // or infinity rather than an undefined cast.
    const float r = narrow_to_float(radius);
    const float s = narrow_to_float(voxel_size);
    std::vector<std::uint32_t> rows;
    {
        // The search reads only the immutable index and the coordinate buffer.
        py::gil_scoped_release release;
        rows = collect_radius_neighbors(*voxel_hash, coords, r, q, s);
    }
    // One uint32 per neighbour row, in the order the search yielded them; an empty result gives a
    // zero-length array and skips the copy.
    py::array_t<std::uint32_t> out(static_cast<py::ssize_t>(rows.size()));
    if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(std::uint32_t));
    return out;
}

}  // namespace features
