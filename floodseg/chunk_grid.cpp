#include "floodseg/chunk_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/physical_memory.hpp"

namespace floodseg {

namespace {

constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// A grid whose cell count does not fit in 64 bits could never be allocated:
// it fails as memory exhaustion does, with a message that says why.
struct ChunkGridOverflow : std::bad_alloc {
    const char* what() const noexcept override {
        return "chunk grid too large: chunk_x * chunk_y * chunk_z overflows";
    }
};

// Lower bounds of the memory behind one halo entry (its 8-byte item and
// index slots of 8 bytes, a 32-bit key and a 32-bit position, at a load of at
// most two thirds) and behind one chunk (its record and the first 16-slot
// index block of its halo).
constexpr double kBytesPerIndexSlot = 8.0;
constexpr double kBytesPerHaloEntry = 8.0 + kBytesPerIndexSlot * 1.5;
constexpr double kBytesPerChunk = sizeof(Chunk) + 16.0 * kBytesPerIndexSlot;

// Map from cell id to chunk with one slot per cell of the grid, reserved up
// front: a lookup is a single indexed load and distributing never rehashes.
// calloc hands out untouched zero pages for a large block, so a big grid with
// few occupied cells costs address space rather than memory; a grid whose
// table could not fit in `memory` bytes fails at once with std::bad_alloc.
class ChunkTable {
public:
    ChunkTable(std::uint64_t cells, std::size_t memory) {
        const std::uint64_t max_cells = std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t);
        if (cells > max_cells || cells * sizeof(std::uint64_t) > memory) throw std::bad_alloc();
        slots_ = static_cast<std::uint64_t*>(std::calloc(static_cast<std::size_t>(cells), sizeof(std::uint64_t)));
        if (slots_ == nullptr) throw std::bad_alloc();
    }
    ~ChunkTable() { std::free(slots_); }
    ChunkTable(const ChunkTable&) = delete;
    ChunkTable& operator=(const ChunkTable&) = delete;

    // The chunk of `id`, created empty when absent.
    Chunk& at(std::uint64_t id) {
        std::uint64_t& slot = slots_[id];  // chunk position + 1; 0 = no chunk yet
        if (slot == 0) {
            chunks_.emplace_back();
            chunks_.back().id = id;
            slot = chunks_.size();
        }
        return chunks_[static_cast<std::size_t>(slot - 1)];
    }

    // Moves every chunk out, in ascending id order.
    std::vector<Chunk> take_sorted() {
        std::vector<std::pair<std::uint64_t, std::size_t>> order;
        order.reserve(chunks_.size());
        for (std::size_t pos = 0; pos < chunks_.size(); ++pos) order.emplace_back(chunks_[pos].id, pos);
        std::sort(order.begin(), order.end());
        std::vector<Chunk> out;
        out.reserve(order.size());
        for (const auto& entry : order) {
            // Filled one point at a time, the arrays end with up to twice
            // the room they need; they keep it for the whole run otherwise.
            Chunk& chunk = chunks_[entry.second];
            chunk.core.shrink_to_fit();
            chunk.halo.shrink_to_fit();
            out.push_back(std::move(chunk));
        }
        chunks_.clear();
        return out;
    }

private:
    std::uint64_t* slots_ = nullptr;
    std::vector<Chunk> chunks_;
};

// The automatic rule: grow the axis with the largest cell until the grid has
// `needed` cells; ties go to x before y before z.
void grow_counts(const float extent[3], std::uint64_t needed, std::uint64_t count[3]) {
    count[0] = count[1] = count[2] = 1;
    if (needed < 2) return;
    while (true) {
        float v[3];
        for (int a = 0; a < 3; ++a) v[a] = std::max(extent[a], 0.001f) / static_cast<float>(count[a]);
        if (v[2] > std::max(v[0], v[1])) {
            ++count[2];
        } else if (v[1] > v[0]) {
            ++count[1];
        } else {
            ++count[0];
        }
        // Each step at most doubles a product that is still below `needed`,
        // so this cannot overflow.
        if (count[0] * count[1] * count[2] >= needed) return;
    }
}

// A cell quotient as an index in [0, last]. Comparing before converting keeps
// the float-to-int conversion in range; for quotients inside the int32 range
// this is exactly truncation followed by the clamp. NaN gives `if_nan`.
std::int32_t cell_index(float q, std::int32_t last, std::int32_t if_nan) {
    if (std::isnan(q)) return if_nan;
    if (!(q > 0.0f)) return 0;
    if (static_cast<double>(q) >= static_cast<double>(last)) return last;
    return static_cast<std::int32_t>(q);
}

// floor(q) for cell_index: exact, except that it may give +0 where floor
// gives -0, which cell_index does not tell apart. NaN, infinities and
// quotients of 2^23 or more (already whole) pass through. Inline, where
// std::floor is a library call on processors without SSE4.1.
float floor_quotient(float q) {
    if (!(std::fabs(q) < 8388608.0f)) return q;
    const float t = static_cast<float>(static_cast<std::int32_t>(q));
    return t > q ? t - 1.0f : t;
}

struct AxisCells {
    std::int32_t home, lo, hi;
};

// Home cell and margin range of coordinate p on one axis. The float order of
// operations of both quotients is part of the result. A NaN margin bound
// falls back to the home cell, and the range is widened to hold the home
// cell, so the halo always contains the core.
AxisCells axis_cells(float p, float min, float size, float margin, std::int32_t last) {
    AxisCells c;
    c.home = cell_index((p - min) / size, last, 0);
    c.lo = cell_index(floor_quotient(((p - margin) - min) / size), last, c.home);
    c.hi = cell_index(floor_quotient(((p + margin) - min) / size), last, c.home);
    c.lo = std::min(c.lo, c.home);
    c.hi = std::max(c.hi, c.home);
    return c;
}

}  // namespace

ChunkGrid make_chunk_grid(const PointCloud& cloud, const ChunkingOptions& options) {
    float lo[3] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    float hi[3] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    for (const Point3f& p : cloud.pts) {
        const float c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            // Strict comparisons: a NaN coordinate never enters the box.
            if (c[a] < lo[a]) lo[a] = c[a];
            if (c[a] > hi[a]) hi[a] = c[a];
        }
    }
    ChunkGrid g{};
    for (int a = 0; a < 3; ++a) {
        g.min[a] = lo[a] - 0.001f;
        const float max = hi[a] + 0.001f;
        g.extent[a] = max - g.min[a];
    }

    if (!options.enabled) {
        g.count[0] = g.count[1] = g.count[2] = 1;
    } else if (options.mode == "explicit") {
        g.count[0] = std::max<std::uint64_t>(options.chunk_x, 1);
        g.count[1] = std::max<std::uint64_t>(options.chunk_y, 1);
        g.count[2] = std::max<std::uint64_t>(options.chunk_z, 1);
    } else {
        const std::uint64_t target = std::max<std::uint64_t>(options.target_points_per_chunk, 1);
        const double needed = std::ceil(static_cast<double>(cloud.pts.size()) / static_cast<double>(target));
        grow_counts(g.extent, static_cast<std::uint64_t>(needed), g.count);
    }

    for (int a = 0; a < 3; ++a) {
        if (g.count[a] > kMaxCount) throw std::runtime_error("chunk grid exceeds the 32-bit cell index range");
    }
    if (g.count[1] > std::numeric_limits<std::uint64_t>::max() / g.count[0] ||
        g.count[2] > std::numeric_limits<std::uint64_t>::max() / (g.count[0] * g.count[1])) {
        throw ChunkGridOverflow();
    }
    for (int a = 0; a < 3; ++a) g.cell_size[a] = g.extent[a] / static_cast<float>(g.count[a]);
    return g;
}

std::vector<Chunk> build_chunks(const PointCloud& cloud, const ChunkingOptions& options, float epsilon) {
    return build_chunks(cloud, options, epsilon, physical_memory_bytes());
}

std::vector<Chunk> build_chunks(const PointCloud& cloud, const ChunkingOptions& options, float epsilon,
                                std::size_t memory_bytes) {
    const std::vector<Point3f>& pts = cloud.pts;
    if (pts.empty()) return {};
    const ChunkGrid g = make_chunk_grid(cloud, options);
    const std::uint64_t cells = g.count[0] * g.count[1] * g.count[2];
    const float margin = epsilon * options.overlap_factor;
    const std::int32_t last[3] = {static_cast<std::int32_t>(g.count[0] - 1), static_cast<std::int32_t>(g.count[1] - 1),
                                  static_cast<std::int32_t>(g.count[2] - 1)};
    const auto cells_of = [&](std::size_t i, AxisCells ax[3]) {
        const float c[3] = {pts[i].x, pts[i].y, pts[i].z};
        for (int a = 0; a < 3; ++a) ax[a] = axis_cells(c[a], g.min[a], g.cell_size[a], margin, last[a]);
    };

    // A fine grid with a wide margin can ask for far more (point, cell)
    // pairs and chunks than memory holds; the process would be killed while
    // filling them instead of failing. Refuse up front when even a lower
    // bound of what the halos and chunks need exceeds physical memory.
    const auto need_bytes = [&](double incidences) {
        const double max_chunks = std::min(incidences, static_cast<double>(cells));
        return incidences * kBytesPerHaloEntry + max_chunks * kBytesPerChunk +
               static_cast<double>(pts.size()) * sizeof(std::uint64_t);
    };
    const double memory = static_cast<double>(memory_bytes);
    // Counting every point's cells costs a pass over the cloud; a bound on
    // the cells per point settles the common case. On an axis the margin
    // range covers at most 2 * margin / size + 3 cells computed exactly, plus
    // what float rounding can move its two ends: a few units in the last
    // place of the largest magnitude involved, in cells, and under one cell
    // for the division while quotients stay below 2^22. Never more than the
    // axis has.
    double per_point = 1.0;
    for (int a = 0; a < 3; ++a) {
        const double count = static_cast<double>(g.count[a]);
        const double size = static_cast<double>(g.cell_size[a]);
        const double span = 2.0 * static_cast<double>(margin) / size;
        const double magnitude = std::max(std::fabs(static_cast<double>(g.min[a])),
                                          std::fabs(static_cast<double>(g.min[a]) + g.extent[a])) +
                                 std::fabs(static_cast<double>(margin));
        const double slack = 2.0 * std::ceil(8.0 * magnitude * std::ldexp(1.0, -24) / size + 1.0);
        const double bound = std::floor(span) + 3.0 + slack;
        const bool bounded = g.count[a] <= (std::uint64_t(1) << 22) && span < std::ldexp(1.0, 22) &&
                             std::isfinite(bound) && span >= 0.0;
        per_point *= bounded ? std::min(count, bound) : count;
    }
    if (need_bytes(per_point * static_cast<double>(pts.size())) > memory) {
        double incidences = 0.0;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            AxisCells ax[3];
            cells_of(i, ax);
            incidences +=
                double(ax[0].hi - ax[0].lo + 1) * double(ax[1].hi - ax[1].lo + 1) * double(ax[2].hi - ax[2].lo + 1);
        }
        if (need_bytes(incidences) > memory) throw std::bad_alloc();
    }

    ChunkTable table(cells, memory_bytes);
    const std::uint64_t cy = g.count[1];
    const std::uint64_t cz = g.count[2];
    for (std::size_t i = 0; i < pts.size(); ++i) {
        AxisCells ax[3];
        cells_of(i, ax);
        // The home cell lies inside the range, so its single lookup also
        // serves the core.
        for (std::int32_t x = ax[0].lo; x <= ax[0].hi; ++x) {
            for (std::int32_t y = ax[1].lo; y <= ax[1].hi; ++y) {
                for (std::int32_t z = ax[2].lo; z <= ax[2].hi; ++z) {
                    const std::uint64_t id =
                        (static_cast<std::uint64_t>(x) * cy + static_cast<std::uint64_t>(y)) * cz +
                        static_cast<std::uint64_t>(z);
                    Chunk& chunk = table.at(id);
                    chunk.halo.insert(i);
                    if (x == ax[0].home && y == ax[1].home && z == ax[2].home) chunk.core.push_back(i);
                }
            }
        }
    }
    return table.take_sorted();
}

void add_fallback_chunk(std::vector<Chunk>& chunks, std::size_t n) {
    if (!chunks.empty()) return;
    Chunk chunk;
    chunk.id = 0;
    chunk.core.resize(n);
    std::iota(chunk.core.begin(), chunk.core.end(), std::uint64_t(0));
    chunk.halo.reserve(n);
    for (std::size_t i = 0; i < n; ++i) chunk.halo.insert(i);
    chunks.push_back(std::move(chunk));
}

}  // namespace floodseg
