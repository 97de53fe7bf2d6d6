#pragma once
// The chunk grid of a segmentation run: cells over the padded bounding box of
// the cloud, the home cell of every point, and the halo of every cell (the
// points whose overlap margin reaches it).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/segmentation_records.hpp"

namespace floodseg {

// Grid quantities of one cloud, per axis x, y, z.
struct ChunkGrid {
    float min[3];              // padded minimum
    float extent[3];           // padded maximum minus padded minimum
    std::uint64_t count[3];    // cells, at least 1, at most INT32_MAX
    float cell_size[3];        // extent / count
};

// Padded bounding box (NaN coordinates never enter it) and the cell counts:
// 1 x 1 x 1 when chunking is disabled, the given counts in "explicit" mode,
// otherwise grown from the target number of points per chunk. Throws
// std::runtime_error when a count exceeds the 32-bit cell index range or the
// product of the counts overflows 64 bits.
ChunkGrid make_chunk_grid(const PointCloud& cloud, const ChunkingOptions& options);

// One chunk per cell that holds a point or lies within the margin
// (epsilon * overlap_factor) of one, in ascending id order; empty for an
// empty cloud. Every point is in the core of its home cell and in the halo
// of every cell its margin range covers. The id table is reserved for the
// whole grid up front; a grid, or a set of halos, that cannot fit in physical
// memory throws std::bad_alloc before any chunk is filled.
std::vector<Chunk> build_chunks(const PointCloud& cloud, const ChunkingOptions& options, float epsilon);

// The same against a memory of `memory_bytes` instead of the machine's.
std::vector<Chunk> build_chunks(const PointCloud& cloud, const ChunkingOptions& options, float epsilon,
                                std::size_t memory_bytes);

// When `chunks` is empty, appends chunk 0 with core and halo 0 ... n - 1.
void add_fallback_chunk(std::vector<Chunk>& chunks, std::size_t n);

}  // namespace floodseg
