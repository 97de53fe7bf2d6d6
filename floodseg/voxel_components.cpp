#include "floodseg/voxel_components.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/disjoint_set.hpp"

namespace floodseg {

namespace {

struct CellCoord {
    std::int64_t x, y, z;
    bool operator==(const CellCoord& o) const { return x == o.x && y == o.y && z == o.z; }
};

// Cell coordinates never exceed this, so neighbour offsets cannot overflow.
constexpr std::int64_t kMaxCell = std::int64_t(1) << 62;

// Cells per axis: ceil(width / edge) in float, at least 1. A zero-width axis
// (every coordinate equal and too large for the 0.001 padding to register)
// would give 0.
std::int64_t cell_count(float lo, float hi, float edge) {
    const float n = std::ceil((hi - lo) / edge);
    if (!(n >= 1.0f)) return 1;
    if (n >= static_cast<float>(kMaxCell)) return kMaxCell;
    return static_cast<std::int64_t>(n);
}

// Truncated float quotient, clamped to [0, count - 1]. Within the int32 range
// this is the plain truncate-and-clamp; beyond it the 64-bit coordinate keeps
// distant points apart instead of collapsing them into one cell.
std::int64_t cell_index(float p, float lo, float edge, std::int64_t count) {
    const float q = (p - lo) / edge;
    std::int64_t i;
    if (!(q > 0.0f)) {
        i = 0;
    } else if (q >= static_cast<float>(kMaxCell)) {
        i = kMaxCell;
    } else {
        i = static_cast<std::int64_t>(q);
    }
    return i > count - 1 ? count - 1 : i;
}

std::uint64_t mix(std::uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ull;
    v ^= v >> 33;
    return v;
}

// Open-addressing table from occupied cell to its dense id. Cells hold many
// points each, so the table starts at a fraction of the point count and
// doubles at half load; ids do not depend on its size.
class CellTable {
public:
    explicit CellTable(std::size_t points) {
        std::size_t cap = 16;
        while (cap < points / 4) cap *= 2;
        resize(cap);
    }

    // Dense id of `c`, assigning the next id when it is new.
    std::uint32_t insert(const CellCoord& c, bool& inserted) {
        if (2 * (static_cast<std::size_t>(count_) + 1) > keys_.size()) grow();
        for (std::size_t i = slot(c);; i = (i + 1) & mask_) {
            if (ids_[i] == kNone) {
                keys_[i] = c;
                ids_[i] = count_++;
                inserted = true;
                return ids_[i];
            }
            if (keys_[i] == c) {
                inserted = false;
                return ids_[i];
            }
        }
    }

    std::uint32_t find(const CellCoord& c) const {
        for (std::size_t i = slot(c);; i = (i + 1) & mask_) {
            if (ids_[i] == kNone) return kNone;
            if (keys_[i] == c) return ids_[i];
        }
    }

    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

private:
    void resize(std::size_t cap) {
        keys_.assign(cap, CellCoord{0, 0, 0});
        ids_.assign(cap, kNone);
        mask_ = cap - 1;
    }

    void grow() {
        std::vector<CellCoord> keys;
        std::vector<std::uint32_t> ids;
        keys.swap(keys_);
        ids.swap(ids_);
        resize(2 * keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (ids[k] == kNone) continue;
            std::size_t i = slot(keys[k]);
            while (ids_[i] != kNone) i = (i + 1) & mask_;
            keys_[i] = keys[k];
            ids_[i] = ids[k];
        }
    }

    std::size_t slot(const CellCoord& c) const {
        const std::uint64_t h = mix(static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ull ^
                                    mix(static_cast<std::uint64_t>(c.y) + 0x632BE59BD9B4E019ull) ^
                                    (static_cast<std::uint64_t>(c.z) << 1));
        return static_cast<std::size_t>(h) & mask_;
    }

    std::vector<CellCoord> keys_;
    std::vector<std::uint32_t> ids_;
    std::size_t mask_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace

std::vector<IndexSet> voxel_connected_components(const std::vector<Point3f>& points, IndexSet indices,
                                                 float spacing) {
    std::vector<IndexSet> out;
    const float edge = static_cast<float>(static_cast<double>(spacing) * 1.1547);
    if (indices.empty()) return out;

    float lo[3] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    float hi[3] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    std::vector<std::size_t> gridded;
    gridded.reserve(indices.size());
    for (std::size_t idx : indices) {
        const Point3f& p = points[idx];
        if (!is_finite_point(p)) {
            IndexSet alone;
            alone.insert(idx);
            out.push_back(std::move(alone));
            continue;
        }
        gridded.push_back(idx);
        const float c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            if (c[a] < lo[a]) lo[a] = c[a];
            if (c[a] > hi[a]) hi[a] = c[a];
        }
    }
    if (gridded.empty()) return out;

    std::int64_t count[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = lo[a] - 0.001f;
        hi[a] = hi[a] + 0.001f;
        count[a] = cell_count(lo[a], hi[a], edge);
    }

    // Cell of every point, occupied cells numbered densely in first-seen order.
    CellTable table(gridded.size());
    std::vector<CellCoord> cells;
    std::vector<std::uint32_t> cell_of(gridded.size());
    for (std::size_t k = 0; k < gridded.size(); ++k) {
        const Point3f& p = points[gridded[k]];
        const CellCoord c{cell_index(p.x, lo[0], edge, count[0]), cell_index(p.y, lo[1], edge, count[1]),
                          cell_index(p.z, lo[2], edge, count[2])};
        bool inserted = false;
        cell_of[k] = table.insert(c, inserted);
        if (inserted) cells.push_back(c);
    }

    // Union every occupied cell with its occupied 26-neighbours.
    DisjointSet<std::uint32_t> sets(cells.size());
    for (std::uint32_t id = 0; id < cells.size(); ++id) {
        const CellCoord c = cells[id];
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    if (dx == 0 && dy == 0 && dz == 0) continue;
                    const std::uint32_t other = table.find(CellCoord{c.x + dx, c.y + dy, c.z + dz});
                    if (other != CellTable::kNone) sets.unite(id, other);
                }
    }

    // One component per root, numbered by first appearance.
    std::vector<std::uint32_t> component_of_root(cells.size(), CellTable::kNone);
    const std::size_t first = out.size();
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> comp_of_point(gridded.size());
    for (std::size_t k = 0; k < gridded.size(); ++k) {
        const std::uint32_t root = sets.find(cell_of[k]);
        if (component_of_root[root] == CellTable::kNone) {
            component_of_root[root] = static_cast<std::uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        comp_of_point[k] = component_of_root[root];
        ++sizes[comp_of_point[k]];
    }
    // One component of every point: the set itself, same items in the same
    // order.
    if (first == 0 && sizes.size() == 1) {
        out.push_back(std::move(indices));
        return out;
    }
    out.resize(first + sizes.size());
    for (std::size_t c = 0; c < sizes.size(); ++c) out[first + c].reserve(sizes[c]);
    for (std::size_t k = 0; k < gridded.size(); ++k) out[first + comp_of_point[k]].insert(gridded[k]);
    return out;
}

}  // namespace floodseg
