#pragma once
// Voxel quantisation, the voxel key and the index from occupied voxels to the
// rows of the points that lie in them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace features {

// Rows of (x, y, z) float32 triples, read in place from the caller's buffer.
struct CoordRows {
    const float* data = nullptr;
    std::size_t rows = 0;

    float x(std::size_t i) const { return data[3 * i]; }
    float y(std::size_t i) const { return data[3 * i + 1]; }
    float z(std::size_t i) const { return data[3 * i + 2]; }
};

struct VoxelCoord {
    std::int64_t ix;
    std::int64_t iy;
    std::int64_t iz;

    bool operator==(const VoxelCoord& o) const { return ix == o.ix && iy == o.iy && iz == o.iz; }
    bool operator<(const VoxelCoord& o) const {
        if (ix != o.ix) return ix < o.ix;
        if (iy != o.iy) return iy < o.iy;
        return iz < o.iz;
    }
};

// floor(c * inv) in double. A NaN or out-of-range value gives -2^63; the range
// is tested before converting because an out-of-range conversion is undefined.
inline std::int64_t quantise_product(double c, double inv) {
    const double f = std::floor(c * inv);
    constexpr double kTwo63 = 9223372036854775808.0;
    if (!(f >= -kTwo63 && f < kTwo63)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

inline std::int64_t quantise(float c, float inv_s) {
    return quantise_product(static_cast<double>(c), static_cast<double>(inv_s));
}

inline VoxelCoord voxel_of(float x, float y, float z, float inv_s) {
    return VoxelCoord{quantise(x, inv_s), quantise(y, inv_s), quantise(z, inv_s)};
}

// One output step of SplitMix64 whose state is v.
inline std::uint64_t splitmix64(std::uint64_t v) {
    std::uint64_t z = v + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct VoxelCoordHash {
    std::size_t operator()(const VoxelCoord& c) const { return static_cast<std::size_t>(key(c)); }

    static std::uint64_t key(const VoxelCoord& c) {
        return splitmix64(static_cast<std::uint64_t>(c.ix)) ^
               (splitmix64(static_cast<std::uint64_t>(c.iy)) << 1) ^
               (splitmix64(static_cast<std::uint64_t>(c.iz)) << 2);
    }
};

struct VoxelHashIndex {
    using Map = std::unordered_map<VoxelCoord, std::vector<std::uint32_t>, VoxelCoordHash>;

    Map voxels;
    // One past the largest row number held in the lists (0 when empty). A
    // query checks it against the row count of the coordinates it is given,
    // so an index built from a longer array never reads past the buffer.
    std::size_t row_end = 0;

    std::size_t size() const { return voxels.size(); }
};

// Row numbers are stored as uint32, so a source array holds at most 2^32 - 1 rows.
constexpr std::size_t kMaxIndexedRows = 0xFFFFFFFFull;

// Throws when `rows` is beyond what the 32-bit row numbers can hold.
void require_indexable_rows(std::size_t rows);

// Throws when the index refers to rows that `rows` coordinates do not have.
void require_rows_within(const VoxelHashIndex& index, std::size_t rows);

std::uint64_t voxel_key(float x, float y, float z, float inv_s);

// Builds the index over every row in row order, so each list comes out ascending.
VoxelHashIndex compute_voxel_hash(const CoordRows& coords, float inv_s);

}  // namespace features
