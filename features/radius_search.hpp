#pragma once
// Inclusive radius queries over a voxel index: every voxel of the box that
// encloses the query ball is visited in ascending (ix, iy, iz) order and the
// points of its list are tested in ascending row order.

#include <cstdint>
#include <vector>

#include "common/squared_norm.hpp"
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

// Whether a query of radius r on the grid of voxel size s can find any point
// of `index`: false for r <= 0, s <= 0 (NaN passes both tests) or an empty
// index, whatever the query point.
inline bool radius_query_can_find(const VoxelHashIndex& index, float r, float s) {
    return !(0.0f >= r || 0.0f >= s || index.size() == 0);
}

// The voxel box of the ball of radius r around q on the grid of voxel size s.
// False when no point can be found: radius_query_can_find fails, or the box
// is empty.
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
        // A NaN fails the test.
        const float d2 = squared_norm(dx, dy, dz);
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

// A per-call copy of the points of an index in visit order: voxels in
// ascending (ix, iy, iz) order and, within a voxel, its rows in list order.
// The voxels of one (ix, iy) column with iz in [lo, hi] are then adjacent, so a
// query box becomes one contiguous run of points per column, met in the same
// order as the lookup walk over the index meets them (ix outermost, then iy,
// then iz, then list order). Coordinates are copied from the array a query is
// given, not the one the index was built from.
struct PackedCloud {
    struct Column {
        std::int64_t ix;
        std::int64_t iy;
        std::uint32_t first_voxel;  // into voxel_iz / voxel_start
        std::uint32_t end_voxel;
    };
    struct Run {
        std::uint32_t begin;
        std::uint32_t end;
    };

    std::vector<Column> columns;            // ascending (ix, iy)
    std::vector<std::int64_t> voxel_iz;     // ascending within each column
    std::vector<std::uint32_t> voxel_start; // first packed point of each voxel, plus the end
    std::vector<float> x, y, z;             // packed coordinates
    std::vector<std::uint32_t> rows;        // row number of each packed point
    // Open-addressing table from (ix, iy) to column number + 1 (0 marks a free slot).
    std::vector<std::uint32_t> slots;
    std::uint64_t slot_mask = 0;

    std::size_t points() const { return rows.size(); }

    // The column (ix, iy), or nullptr when no voxel lies in it.
    const Column* find_column(std::int64_t ix, std::int64_t iy) const;

    // The runs of the box in visit order, merged where one ends at the next one's start.
    void runs_in_box(const VoxelBox& box, std::vector<Run>& out) const;
};

// Builds the packed copy of `index` with coordinates read from `coords`. The
// caller has checked that the index refers to no row beyond coords.rows.
void build_packed_cloud(const VoxelHashIndex& index, const CoordRows& coords, PackedCloud& out);

// The runs of the last box a caller resolved; consecutive queries of nearby
// points usually share their box.
struct PackedScratch {
    bool valid = false;
    VoxelBox box{};
    std::vector<PackedCloud::Run> runs;
    // Offsets of accepted candidates not yet handed on.
    static constexpr std::uint32_t kBuffer = 256;
    float dx[kBuffer];
    float dy[kBuffer];
    float dz[kBuffer];
};

// Calls visit(dx, dy, dz) for every neighbour of q in result order, the same
// neighbours in the same order as for_each_radius_neighbor over the index the
// cloud was packed from.
template <class Visit>
void for_each_packed_neighbor(const VoxelHashIndex& index, const PackedCloud& cloud, float r, const QueryPoint& q,
                              float s, PackedScratch& scratch, Visit&& visit) {
    VoxelBox box;
    if (!radius_query_box(index, r, q, s, box)) return;
    if (!scratch.valid || !(scratch.box == box)) {
        scratch.valid = false;
        cloud.runs_in_box(box, scratch.runs);
        scratch.box = box;
        scratch.valid = true;
    }
    const float r2 = r * r;
    const float* px = cloud.x.data();
    const float* py = cloud.y.data();
    const float* pz = cloud.z.data();
    // The offsets of the accepted candidates are gathered without a branch
    // (about one candidate in three passes, which a branch would mispredict)
    // and handed on in candidate order once the buffer fills or the box ends.
    float* bx = scratch.dx;
    float* by = scratch.dy;
    float* bz = scratch.dz;
    std::uint32_t kept = 0;
    for (const PackedCloud::Run& run : scratch.runs) {
        for (std::uint32_t p = run.begin; p < run.end; ++p) {
            const float dx = px[p] - q.x;
            const float dy = py[p] - q.y;
            const float dz = pz[p] - q.z;
            const float d2 = squared_norm(dx, dy, dz);
            bx[kept] = dx;
            by[kept] = dy;
            bz[kept] = dz;
            kept += d2 <= r2 ? 1u : 0u;
            if (kept == PackedScratch::kBuffer) {
                for (std::uint32_t k = 0; k < kept; ++k) visit(bx[k], by[k], bz[k]);
                kept = 0;
            }
        }
    }
    for (std::uint32_t k = 0; k < kept; ++k) visit(bx[k], by[k], bz[k]);
}

// The rows within r of q (squared distance <= r*r in float32), in voxel order
// and ascending row order within a voxel.
std::vector<std::uint32_t> collect_radius_neighbors(const VoxelHashIndex& index, const CoordRows& coords, float r,
                                                    const QueryPoint& q, float s);

}  // namespace features
