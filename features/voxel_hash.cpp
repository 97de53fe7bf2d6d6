#include "features/voxel_hash.hpp"

#include "common/array_checks.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace features {

void require_indexable_rows(std::size_t rows) {
    require_rows_below_pow2(rows, 32, "positive_coords");
}

void require_rows_within(const VoxelHashIndex& index, std::size_t rows) {
    if (index.row_end > rows) throw std::runtime_error("voxel_hash holds row indices beyond positive_coords");
}

std::uint64_t voxel_key(float x, float y, float z, float inv_s) {
    return VoxelCoordHash::key(voxel_of(x, y, z, inv_s));
}

namespace {

// Dense numbers for the distinct voxels of a cloud, in order of first
// appearance: an open-addressing table that keeps the full coordinate in each
// slot, so a probe touches one cache line and never the map's nodes.
class VoxelNumbering {
public:
    std::uint32_t number_of(const VoxelCoord& c) {
        if (2 * (keys_.size() + 1) > slots_.size()) grow();
        for (std::size_t h = slot_of(c);; h = (h + 1) & mask_) {
            Slot& slot = slots_[h];
            if (slot.id == 0) {
                keys_.push_back(c);
                slot.key = c;
                slot.id = static_cast<std::uint32_t>(keys_.size());
                return slot.id - 1;
            }
            if (slot.key == c) return slot.id - 1;
        }
    }
    const std::vector<VoxelCoord>& keys() const { return keys_; }

private:
    struct Slot {
        VoxelCoord key;
        std::uint32_t id;  // voxel number + 1; 0 marks a free slot
    };

    std::size_t slot_of(const VoxelCoord& c) const {
        const std::uint64_t h = static_cast<std::uint64_t>(c.ix) * 0x9E3779B97F4A7C15ull ^
                                static_cast<std::uint64_t>(c.iy) * 0xC2B2AE3D27D4EB4Full ^
                                static_cast<std::uint64_t>(c.iz) * 0x165667B19E3779F9ull;
        return static_cast<std::size_t>((h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull >> 32) & mask_;
    }
    void grow() {
        const std::size_t size = slots_.empty() ? 1024 : 2 * slots_.size();
        slots_.assign(size, Slot{VoxelCoord{0, 0, 0}, 0});
        mask_ = size - 1;
        for (std::size_t id = 0; id < keys_.size(); ++id) {
            std::size_t h = slot_of(keys_[id]);
            while (slots_[h].id != 0) h = (h + 1) & mask_;
            slots_[h] = Slot{keys_[id], static_cast<std::uint32_t>(id + 1)};
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::vector<VoxelCoord> keys_;
};

// Adds the voxels of `rows` (ascending) to the map: the voxels are numbered and
// counted in one pass, the rows laid out grouped by voxel (still ascending
// within each), and every map entry is given its whole list at once, so the
// map sees one insertion per voxel instead of one lookup and append per point.
void add_by_numbering(const CoordRows& coords, float inv_s, const std::vector<std::uint32_t>* rows,
                      VoxelHashIndex& index) {
    const std::size_t n = rows ? rows->size() : coords.rows;
    const auto row_at = [&](std::size_t k) { return rows ? (*rows)[k] : static_cast<std::uint32_t>(k); };
    VoxelNumbering numbering;
    std::vector<std::uint32_t> voxel_of_row(n);
    std::vector<std::uint32_t> start;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t i = row_at(k);
        const std::uint32_t v = numbering.number_of(voxel_of(coords.x(i), coords.y(i), coords.z(i), inv_s));
        voxel_of_row[k] = v;
        if (v == start.size()) start.push_back(0);
        ++start[v];
    }
    const std::vector<VoxelCoord>& keys = numbering.keys();
    std::uint32_t offset = 0;
    for (std::uint32_t& s : start) {
        const std::uint32_t count = s;
        s = offset;
        offset += count;
    }
    std::vector<std::uint32_t> grouped(n);
    {
        std::vector<std::uint32_t> fill(start);
        for (std::size_t k = 0; k < n; ++k) grouped[fill[voxel_of_row[k]]++] = row_at(k);
    }
    voxel_of_row = std::vector<std::uint32_t>();
    index.voxels.reserve(index.voxels.size() + keys.size());
    for (std::size_t v = 0; v < keys.size(); ++v) {
        const std::uint32_t* first = grouped.data() + start[v];
        const std::uint32_t* last = grouped.data() + (v + 1 < keys.size() ? start[v + 1] : n);
        index.voxels.emplace(keys[v], std::vector<std::uint32_t>(first, last));
    }
}

int bit_width(std::uint64_t v) {
    int bits = 0;
    while (v != 0) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

// A component of -2^63 marks a NaN or out-of-range product (or that exact
// value); such voxels stay out of the packed keys below.
bool regular(const VoxelCoord& c) {
    constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
    return c.ix != kLow && c.iy != kLow && c.iz != kLow;
}

}  // namespace

// The build holds about 20 bytes per point of temporary arrays (keys, rows
// and the grouping) besides the index itself.
VoxelHashIndex compute_voxel_hash(const CoordRows& coords, float inv_s) {
    require_indexable_rows(coords.rows);
    VoxelHashIndex index;
    index.voxels.max_load_factor(1.0f);
    index.row_end = coords.rows;
    const auto n = static_cast<std::uint32_t>(coords.rows);
    VoxelCoord lo{0, 0, 0};
    VoxelCoord hi{0, 0, 0};
    bool any = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        const VoxelCoord c = voxel_of(coords.x(i), coords.y(i), coords.z(i), inv_s);
        if (!regular(c)) continue;
        if (!any) {
            lo = hi = c;
            any = true;
            continue;
        }
        lo = VoxelCoord{std::min(lo.ix, c.ix), std::min(lo.iy, c.iy), std::min(lo.iz, c.iz)};
        hi = VoxelCoord{std::max(hi.ix, c.ix), std::max(hi.iy, c.iy), std::max(hi.iz, c.iz)};
    }
    const auto extent = [](std::int64_t a, std::int64_t b) {
        return bit_width(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a));
    };
    const int bz = extent(lo.iz, hi.iz);
    const int by = extent(lo.iy, hi.iy);
    const int bx = extent(lo.ix, hi.ix);
    if (!any || bx + by + bz > 32) {
        add_by_numbering(coords, inv_s, nullptr, index);
        return index;
    }
    // The voxels of the regular points fit a 32-bit key whose order is the
    // (ix, iy, iz) order. A stable radix sort of (key, row) pairs taken in row
    // order groups the rows by voxel, ascending within each, with sequential
    // memory traffic where a hash table would miss the cache on every point.
    const auto key_of = [&](const VoxelCoord& c) {
        const std::uint64_t kx = static_cast<std::uint64_t>(c.ix) - static_cast<std::uint64_t>(lo.ix);
        const std::uint64_t ky = static_cast<std::uint64_t>(c.iy) - static_cast<std::uint64_t>(lo.iy);
        const std::uint64_t kz = static_cast<std::uint64_t>(c.iz) - static_cast<std::uint64_t>(lo.iz);
        return (kx << (by + bz)) | (ky << bz) | kz;
    };
    std::vector<std::uint64_t> items;
    items.reserve(n);
    std::vector<std::uint32_t> irregular;
    for (std::uint32_t i = 0; i < n; ++i) {
        const VoxelCoord c = voxel_of(coords.x(i), coords.y(i), coords.z(i), inv_s);
        if (regular(c)) {
            items.push_back(key_of(c) << 32 | i);
        } else {
            irregular.push_back(i);
        }
    }
    {
        constexpr int kDigit = 11;
        std::vector<std::uint64_t> other(items.size());
        std::vector<std::size_t> count(std::size_t{1} << kDigit);
        for (int shift = 32; shift < 32 + bx + by + bz; shift += kDigit) {
            std::fill(count.begin(), count.end(), 0);
            const std::uint64_t mask = (std::uint64_t{1} << kDigit) - 1;
            for (const std::uint64_t v : items) ++count[(v >> shift) & mask];
            std::size_t sum = 0;
            for (std::size_t& c : count) {
                const std::size_t k = c;
                c = sum;
                sum += k;
            }
            for (const std::uint64_t v : items) other[count[(v >> shift) & mask]++] = v;
            items.swap(other);
        }
    }
    std::size_t voxels = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k == 0 || (items[k] >> 32) != (items[k - 1] >> 32)) ++voxels;
    }
    index.voxels.reserve(voxels);
    std::vector<std::uint32_t> rows;
    for (std::size_t k = 0; k < items.size();) {
        const std::uint64_t key = items[k] >> 32;
        std::size_t e = k;
        while (e < items.size() && (items[e] >> 32) == key) ++e;
        rows.resize(e - k);
        for (std::size_t j = k; j < e; ++j) rows[j - k] = static_cast<std::uint32_t>(items[j]);
        const std::uint64_t kz = key & ((std::uint64_t{1} << bz) - 1);
        const std::uint64_t ky = (key >> bz) & ((std::uint64_t{1} << by) - 1);
        const std::uint64_t kx = key >> (by + bz);
        const VoxelCoord c{static_cast<std::int64_t>(static_cast<std::uint64_t>(lo.ix) + kx),
                           static_cast<std::int64_t>(static_cast<std::uint64_t>(lo.iy) + ky),
                           static_cast<std::int64_t>(static_cast<std::uint64_t>(lo.iz) + kz)};
        index.voxels.emplace(c, rows);
        k = e;
    }
    if (!irregular.empty()) add_by_numbering(coords, inv_s, &irregular, index);
    return index;
}

}  // namespace features
