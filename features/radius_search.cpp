/*
 * Finds the points within a radius of a query through a voxel index that maps each voxel
 * coordinate to the rows it holds. A query becomes a box of voxel coordinates, and resolve_box
 * lists that box's occupied voxels by one of three strategies, caching the result in the caller's
 * scratch. build_packed_cloud copies the coordinates in voxel-key order, grouped into (ix, iy)
 * columns with an open-addressing table over those columns, so that runs_in_box can turn a box
 * into contiguous ranges of packed points.
 */
#include "features/radius_search.hpp"

#include <algorithm>
#include <stdexcept>

namespace features {

// Gives false when no neighbour can be found; otherwise the box spans the quantised q - r to q + r
// on each axis, using the float reciprocal of s widened to double (s = 0.25 gives exactly 4.0).
bool radius_query_box(const VoxelHashIndex& index, float r, const QueryPoint& q, float s, VoxelBox& box) {
    if (!radius_query_can_find(index, r, s)) return false;
    const double inv = static_cast<double>(1.0f / s);
    box.lo = VoxelCoord{quantise_product(static_cast<double>(q.x - r), inv),
                        quantise_product(static_cast<double>(q.y - r), inv),
                        quantise_product(static_cast<double>(q.z - r), inv)};
    box.hi = VoxelCoord{quantise_product(static_cast<double>(q.x + r), inv),
                        quantise_product(static_cast<double>(q.y + r), inv),
                        quantise_product(static_cast<double>(q.z + r), inv)};
    // lo above hi on any axis leaves no voxel to visit, and the box is then not to be used.
    if (box.lo.ix > box.hi.ix) return false;
    if (box.lo.iy > box.hi.iy) return false;
    if (box.lo.iz > box.hi.iz) return false;
    return true;
}

// Counted in double so that a box spanning most of the int64 range cannot overflow; lo (0,0,0) and
// hi (2,1,0) give 3·2·1 = 6.
double box_positions(const VoxelBox& box) {
    const double ex = static_cast<double>(box.hi.ix) - static_cast<double>(box.lo.ix) + 1.0;
    const double ey = static_cast<double>(box.hi.iy) - static_cast<double>(box.lo.iy) + 1.0;
    const double ez = static_cast<double>(box.hi.iz) - static_cast<double>(box.lo.iz) + 1.0;
    return ex * ey * ez;
}

// Visits positions in (ix, iy, iz) order, so the result is sorted by key like the other two
// strategies; each loop breaks at its bound before incrementing, so INT64_MAX cannot overflow.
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

// Tests every occupied voxel against the box and sorts the hits, so its cost follows the index
// size and not the box volume.
void occupied_by_scan(const VoxelHashIndex& index, const VoxelBox& box, std::vector<const VoxelEntry*>& out) {
    out.clear();
    for (const VoxelEntry& entry : index.voxels) {
        if (box.contains(entry.first)) out.push_back(&entry);
    }
    std::sort(out.begin(), out.end(), visited_before);
}

// The pointers stay valid only while the index is unchanged; resolve_box ties them to one index
// through ordered_index.
void voxels_in_order(const VoxelHashIndex& index, std::vector<const VoxelEntry*>& out) {
    out.clear();
    out.reserve(index.size());
    for (const VoxelEntry& entry : index.voxels) out.push_back(&entry);
    std::sort(out.begin(), out.end(), visited_before);
}

// Keys between lo and hi include voxels outside the box (box (0,0,0)-(1,1,1) passes (0,5,0)), so
// each one is tested with contains.
void occupied_in_order(const std::vector<const VoxelEntry*>& ordered, const VoxelBox& box,
                       std::vector<const VoxelEntry*>& out) {
    out.clear();
    // Every voxel of the box lies between lo and hi in (ix, iy, iz) order.
    auto it = std::lower_bound(ordered.begin(), ordered.end(), box.lo,
                               [](const VoxelEntry* e, const VoxelCoord& c) { return e->first < c; });
    // Stops at the first key past hi, since the list is sorted.
    for (; it != ordered.end() && !(box.hi < (*it)->first); ++it) {
        if (box.contains((*it)->first)) out.push_back(*it);
    }
}

// A repeated index and box reuse the previous list; index is cleared while occupied is rewritten,
// so an exception partway through leaves no cache hit on a half-filled list.
void resolve_box(const VoxelHashIndex& index, const VoxelBox& box, RadiusScratch& scratch) {
    if (scratch.index == &index && scratch.box == box) return;
    scratch.index = nullptr;
    // A box with more positions than there are occupied voxels (a voxel size
    // far below the radius) would cost a lookup per empty position.
    if (box_positions(box) <= static_cast<double>(index.size())) {
        occupied_by_lookup(index, box, scratch.occupied);
    } else if (scratch.keep_ordered) {
        // ordered_index is cleared before the rebuild, so a rebuild that fails is never taken as
        // sorted.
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

namespace {

// Build and lookup must hash the same way, since slots were filled with this function.
std::uint64_t column_hash(std::int64_t ix, std::int64_t iy) {
    return splitmix64(static_cast<std::uint64_t>(ix) ^ (splitmix64(static_cast<std::uint64_t>(iy)) << 1));
}

bool column_before(const PackedCloud::Column& c, std::int64_t ix, std::int64_t iy) {
    return c.ix < ix || (c.ix == ix && c.iy < iy);
}

}  // namespace

// Linear probing from the hashed slot, where 0 marks an empty slot and any other id is a column
// index plus one; the table is at least twice as large as the column count, so a probe always
// meets an empty slot.
const PackedCloud::Column* PackedCloud::find_column(std::int64_t ix, std::int64_t iy) const {
    if (slots.empty()) return nullptr;
    for (std::uint64_t h = column_hash(ix, iy) & slot_mask;; h = (h + 1) & slot_mask) {
        const std::uint32_t id = slots[h];
        if (id == 0) return nullptr;
        const Column& c = columns[id - 1];
        if (c.ix == ix && c.iy == iy) return &c;
    }
}

// Binary-searches each column's sorted iz list for [lo.iz, hi.iz] and maps that voxel span to
// packed points through voxel_start; with iz 2, 5, 9 starting at points 10, 14, 20 and the next
// voxel at 23, iz 3..9 gives [14, 23).
void PackedCloud::runs_in_box(const VoxelBox& box, std::vector<Run>& out) const {
    out.clear();
    const auto add_column = [&](const Column& c) {
        const std::int64_t* first = voxel_iz.data() + c.first_voxel;
        const std::int64_t* last = voxel_iz.data() + c.end_voxel;
        const std::int64_t* b = std::lower_bound(first, last, box.lo.iz);
        const std::int64_t* e = std::upper_bound(b, last, box.hi.iz);
        if (b == e) return;
        const std::uint32_t begin = voxel_start[static_cast<std::size_t>(b - voxel_iz.data())];
        const std::uint32_t end = voxel_start[static_cast<std::size_t>(e - voxel_iz.data())];
        if (begin == end) return;
        // A column whose range starts where the previous run ended extends that run instead of
        // adding a new one.
        if (!out.empty() && out.back().end == begin) {
            out.back().end = end;
        } else {
            out.push_back(Run{begin, end});
        }
    };
    const double ex = static_cast<double>(box.hi.ix) - static_cast<double>(box.lo.ix) + 1.0;
    const double ey = static_cast<double>(box.hi.iy) - static_cast<double>(box.lo.iy) + 1.0;
    // Probes each (ix, iy) position when the positions are no more than the columns; otherwise
    // scans the sorted columns.
    if (ex * ey <= static_cast<double>(columns.size())) {
        // One lookup per column position; each loop breaks at its bound before
        // incrementing, so a bound of INT64_MAX cannot overflow.
        for (std::int64_t ix = box.lo.ix;; ++ix) {
            for (std::int64_t iy = box.lo.iy;; ++iy) {
                if (const Column* c = find_column(ix, iy)) add_column(*c);
                if (iy == box.hi.iy) break;
            }
            if (ix == box.hi.ix) break;
        }
        return;
    }
    // More positions than columns: walk the sorted columns from lo instead.
    auto it = std::lower_bound(columns.begin(), columns.end(), box.lo,
                               [](const Column& c, const VoxelCoord& lo) { return column_before(c, lo.ix, lo.iy); });
    for (; it != columns.end(); ++it) {
        // Columns are sorted by (ix, iy), so the scan ends past (hi.ix, hi.iy), and those in
        // between whose iy is outside the box are skipped.
        if (it->ix > box.hi.ix || (it->ix == box.hi.ix && it->iy > box.hi.iy)) break;
        if (it->iy >= box.lo.iy && it->iy <= box.hi.iy) add_column(*it);
    }
}

// Points are laid out voxel by voxel in key order, so each voxel and each column covers one
// contiguous packed range.
void build_packed_cloud(const VoxelHashIndex& index, const CoordRows& coords, PackedCloud& out) {
    // Sorted as (key, entry) pairs, so the sort never reaches into the map's nodes.
    struct Keyed {
        VoxelCoord key;
        const VoxelEntry* entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(index.size());
    for (const VoxelEntry& e : index.voxels) keyed.push_back(Keyed{e.first, &e});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<const VoxelEntry*> ordered(keyed.size());
    for (std::size_t v = 0; v < keyed.size(); ++v) ordered[v] = keyed[v].entry;
    keyed = std::vector<Keyed>();
    std::size_t total = 0;
    for (const VoxelEntry* e : ordered) total += e->second.size();
    // Packed positions are uint32, so an oversized total raises before anything is resized.
    if (total > kMaxIndexedRows) throw std::runtime_error("voxel_hash holds more than 2^32 - 1 rows");
    out.columns.clear();
    out.voxel_iz.resize(ordered.size());
    out.voxel_start.resize(ordered.size() + 1);
    out.x.resize(total);
    out.y.resize(total);
    out.z.resize(total);
    out.rows.resize(total);
    std::uint32_t p = 0;
    for (std::size_t v = 0; v < ordered.size(); ++v) {
        const VoxelCoord& key = ordered[v]->first;
        const auto vid = static_cast<std::uint32_t>(v);
        // The sort puts iz last, so consecutive keys with the same (ix, iy) form one column.
        if (out.columns.empty() || out.columns.back().ix != key.ix || out.columns.back().iy != key.iy) {
            out.columns.push_back(PackedCloud::Column{key.ix, key.iy, vid, vid});
        }
        out.columns.back().end_voxel = vid + 1;
        out.voxel_iz[v] = key.iz;
        // voxel_start has one entry more than there are voxels, the last one set after the loop,
        // so voxel v covers [voxel_start[v], voxel_start[v+1]).
        out.voxel_start[v] = p;
        for (const std::uint32_t row : ordered[v]->second) {
            out.x[p] = coords.x(row);
            out.y[p] = coords.y(row);
            out.z[p] = coords.z(row);
            out.rows[p] = row;
            ++p;
        }
    }
    out.voxel_start[ordered.size()] = p;
    // The smallest power of two that is at least 2 and at least twice the column count: 5 columns
    // give 16. A power of two lets slot_mask wrap the probe.
    std::size_t slot_count = 2;
    while (slot_count < 2 * out.columns.size()) slot_count *= 2;
    out.slots.assign(slot_count, 0);
    out.slot_mask = slot_count - 1;
    for (std::size_t c = 0; c < out.columns.size(); ++c) {
        std::uint64_t h = column_hash(out.columns[c].ix, out.columns[c].iy) & out.slot_mask;
        while (out.slots[h] != 0) h = (h + 1) & out.slot_mask;
        // Stores c + 1 because 0 marks an empty slot.
        out.slots[h] = static_cast<std::uint32_t>(c + 1);
    }
}

// A fresh scratch per call, so nothing is cached between queries; rows come out in the order
// for_each_radius_neighbor visits them.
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
