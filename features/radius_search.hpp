#pragma once
// Inclusive radius queries over a voxel index: every voxel of the box that
// encloses the query ball is visited in ascending (ix, iy, iz) order and the
// points of its list are tested in ascending row order.

#include <cstdint>
#include <vector>

#include "features/voxel_hash.hpp"

namespace features {

struct QueryPoint {
    float x;
    float y;
    float z;
};

struct VoxelBox {
    VoxelCoord lo;
    VoxelCoord hi;

    bool operator==(const VoxelBox& o) const { return lo == o.lo && hi == o.hi; }
    bool contains(const VoxelCoord& c) const {
        return lo.ix <= c.ix && c.ix <= hi.ix && lo.iy <= c.iy && c.iy <= hi.iy && lo.iz <= c.iz &&
               c.iz <= hi.iz;
    }
};

using VoxelEntry = VoxelHashIndex::Map::value_type;

// The occupied voxels of the last box a caller searched, in visit order.
// Consecutive points of a cloud usually share their box, so a caller that runs
// many queries over one index keeps this and skips the lookups on a repeat;
// it must not outlive that index, which never changes once built.
struct RadiusScratch {
    const VoxelHashIndex* index = nullptr;
    VoxelBox box{};
    std::vector<const VoxelEntry*> occupied;
    // Set by a caller with many queries: a box too large for lookups is then
    // served from every voxel of the index in visit order, sorted once.
    bool keep_ordered = false;
    const VoxelHashIndex* ordered_index = nullptr;
    std::vector<const VoxelEntry*> ordered;
};

// The voxel box of the ball of radius r around q on the grid of voxel size s.
// False when no point can be found: r <= 0, s <= 0 (NaN passes both tests),
// an empty index, or an empty box.
bool radius_query_box(const VoxelHashIndex& index, float r, const QueryPoint& q, float s, VoxelBox& box);

// The number of voxel positions in the box. Extents are formed in double
// because hi - lo + 1 overflows int64 for boxes spanning the whole range.
double box_positions(const VoxelBox& box);

// The occupied voxels of the box by one lookup per position, ix outermost and
// iz innermost. Each loop breaks at its upper bound before incrementing, so a
// bound of INT64_MAX cannot overflow.
void occupied_by_lookup(const VoxelHashIndex& index, const VoxelBox& box, std::vector<const VoxelEntry*>& out);

// The same voxels in the same order from one pass over the index, in time
// bounded by the number of occupied voxels instead of the box volume.
void occupied_by_scan(const VoxelHashIndex& index, const VoxelBox& box, std::vector<const VoxelEntry*>& out);

// Every voxel of the index in (ix, iy, iz) order.
void voxels_in_order(const VoxelHashIndex& index, std::vector<const VoxelEntry*>& out);

// The voxels of `ordered` (every voxel in visit order) that lie in the box,
// from a binary search for lo and a pass up to hi in that order.
void occupied_in_order(const std::vector<const VoxelEntry*>& ordered, const VoxelBox& box,
                       std::vector<const VoxelEntry*>& out);

// Fills scratch.occupied for `box` unless it already holds that box of `index`.
void resolve_box(const VoxelHashIndex& index, const VoxelBox& box, RadiusScratch& scratch);

template <class Visit>
void visit_rows_within(const std::vector<std::uint32_t>& rows, const CoordRows& coords, const QueryPoint& q,
                       float r2, Visit& visit) {
    for (const std::uint32_t j : rows) {
        const float dx = coords.x(j) - q.x;
        const float dy = coords.y(j) - q.y;
        const float dz = coords.z(j) - q.z;
        // float32, associated as (dx*dx + dy*dy) + dz*dz; a NaN fails the test.
        const float d2 = (dx * dx + dy * dy) + dz * dz;
        if (d2 <= r2) visit(j, dx, dy, dz);
    }
}

// Calls visit(row, dx, dy, dz) for every neighbour, in result order, with the
// float32 offsets of the neighbour from q. The caller has checked that the
// index refers to no row beyond coords.rows (require_rows_within).
template <class Visit>
void for_each_radius_neighbor(const VoxelHashIndex& index, const CoordRows& coords, float r,
                              const QueryPoint& q, float s, RadiusScratch& scratch, Visit&& visit) {
    VoxelBox box;
    if (!radius_query_box(index, r, q, s, box)) return;
    resolve_box(index, box, scratch);
    const float r2 = r * r;
    for (const VoxelEntry* entry : scratch.occupied) visit_rows_within(entry->second, coords, q, r2, visit);
}

// The rows within r of q (squared distance <= r*r in float32), in voxel order
// and ascending row order within a voxel.
std::vector<std::uint32_t> collect_radius_neighbors(const VoxelHashIndex& index, const CoordRows& coords, float r,
                                                    const QueryPoint& q, float s);

}  // namespace features
