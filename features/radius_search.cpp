#include "features/radius_search.hpp"

#include <algorithm>

namespace features {

bool radius_query_box(const VoxelHashIndex& index, float r, const QueryPoint& q, float s, VoxelBox& box) {
    if (0.0f >= r || 0.0f >= s || index.size() == 0) return false;
    const double inv = static_cast<double>(1.0f / s);
    box.lo = VoxelCoord{quantise_product(static_cast<double>(q.x - r), inv),
                        quantise_product(static_cast<double>(q.y - r), inv),
                        quantise_product(static_cast<double>(q.z - r), inv)};
    box.hi = VoxelCoord{quantise_product(static_cast<double>(q.x + r), inv),
                        quantise_product(static_cast<double>(q.y + r), inv),
                        quantise_product(static_cast<double>(q.z + r), inv)};
    if (box.lo.ix > box.hi.ix) return false;
    if (box.lo.iy > box.hi.iy) return false;
    if (box.lo.iz > box.hi.iz) return false;
    return true;
}

double box_positions(const VoxelBox& box) {
    const double ex = static_cast<double>(box.hi.ix) - static_cast<double>(box.lo.ix) + 1.0;
    const double ey = static_cast<double>(box.hi.iy) - static_cast<double>(box.lo.iy) + 1.0;
    const double ez = static_cast<double>(box.hi.iz) - static_cast<double>(box.lo.iz) + 1.0;
    return ex * ey * ez;
}

void occupied_by_lookup(const VoxelHashIndex& index, const VoxelBox& box, std::vector<const VoxelEntry*>& out) {
    out.clear();
    const auto end = index.voxels.end();
    for (std::int64_t ix = box.lo.ix;; ++ix) {
        for (std::int64_t iy = box.lo.iy;; ++iy) {
            for (std::int64_t iz = box.lo.iz;; ++iz) {
                const auto it = index.voxels.find(VoxelCoord{ix, iy, iz});
                if (it != end) out.push_back(&*it);
                if (iz == box.hi.iz) break;
            }
            if (iy == box.hi.iy) break;
        }
        if (ix == box.hi.ix) break;
    }
}

namespace {

bool visited_before(const VoxelEntry* a, const VoxelEntry* b) { return a->first < b->first; }

}  // namespace

void occupied_by_scan(const VoxelHashIndex& index, const VoxelBox& box, std::vector<const VoxelEntry*>& out) {
    out.clear();
    for (const VoxelEntry& entry : index.voxels) {
        if (box.contains(entry.first)) out.push_back(&entry);
    }
    std::sort(out.begin(), out.end(), visited_before);
}

void voxels_in_order(const VoxelHashIndex& index, std::vector<const VoxelEntry*>& out) {
    out.clear();
    out.reserve(index.size());
    for (const VoxelEntry& entry : index.voxels) out.push_back(&entry);
    std::sort(out.begin(), out.end(), visited_before);
}

void occupied_in_order(const std::vector<const VoxelEntry*>& ordered, const VoxelBox& box,
                       std::vector<const VoxelEntry*>& out) {
    out.clear();
    // Every voxel of the box lies between lo and hi in (ix, iy, iz) order.
    auto it = std::lower_bound(ordered.begin(), ordered.end(), box.lo,
                               [](const VoxelEntry* e, const VoxelCoord& c) { return e->first < c; });
    for (; it != ordered.end() && !(box.hi < (*it)->first); ++it) {
        if (box.contains((*it)->first)) out.push_back(*it);
    }
}

void resolve_box(const VoxelHashIndex& index, const VoxelBox& box, RadiusScratch& scratch) {
    if (scratch.index == &index && scratch.box == box) return;
    scratch.index = nullptr;
    // A box with more positions than there are occupied voxels (a voxel size
    // far below the radius) would cost a lookup per empty position.
    if (box_positions(box) <= static_cast<double>(index.size())) {
        occupied_by_lookup(index, box, scratch.occupied);
    } else if (scratch.keep_ordered) {
        if (scratch.ordered_index != &index) {
            scratch.ordered_index = nullptr;
            voxels_in_order(index, scratch.ordered);
            scratch.ordered_index = &index;
        }
        occupied_in_order(scratch.ordered, box, scratch.occupied);
    } else {
        occupied_by_scan(index, box, scratch.occupied);
    }
    scratch.index = &index;
    scratch.box = box;
}

std::vector<std::uint32_t> collect_radius_neighbors(const VoxelHashIndex& index, const CoordRows& coords, float r,
                                                    const QueryPoint& q, float s) {
    require_rows_within(index, coords.rows);
    std::vector<std::uint32_t> out;
    RadiusScratch scratch;
    for_each_radius_neighbor(index, coords, r, q, s, scratch,
                             [&out](std::uint32_t row, float, float, float) { out.push_back(row); });
    return out;
}

}  // namespace features
