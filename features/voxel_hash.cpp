#include "features/voxel_hash.hpp"

#include <stdexcept>

namespace features {

void require_indexable_rows(std::size_t rows) {
    if (rows > kMaxIndexedRows) throw std::runtime_error("positive_coords must have fewer than 2^32 rows");
}

void require_rows_within(const VoxelHashIndex& index, std::size_t rows) {
    if (index.row_end > rows) throw std::runtime_error("voxel_hash holds row indices beyond positive_coords");
}

std::uint64_t voxel_key(float x, float y, float z, float inv_s) {
    return VoxelCoordHash::key(voxel_of(x, y, z, inv_s));
}

VoxelHashIndex compute_voxel_hash(const CoordRows& coords, float inv_s) {
    require_indexable_rows(coords.rows);
    VoxelHashIndex index;
    index.voxels.max_load_factor(1.0f);
    const auto n = static_cast<std::uint32_t>(coords.rows);
    for (std::uint32_t i = 0; i < n; ++i) {
        index.voxels[voxel_of(coords.x(i), coords.y(i), coords.z(i), inv_s)].push_back(i);
    }
    index.row_end = coords.rows;
    return index;
}

}  // namespace features
