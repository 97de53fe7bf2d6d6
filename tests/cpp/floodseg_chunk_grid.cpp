// Chunk grid: counts, home cells, halos, the fallback chunk and the limits.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/chunk_grid.hpp"

using namespace floodseg;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

PointCloud cloud_of(const std::vector<Point3f>& pts) {
    PointCloud c;
    c.pts = pts;
    return c;
}

// Points at the given x positions, y = z = 0.
PointCloud line_x(const std::vector<float>& xs) {
    PointCloud c;
    for (float x : xs) c.pts.push_back(Point3f{x, 0.0f, 0.0f});
    return c;
}

ChunkingOptions explicit_grid(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    ChunkingOptions o;
    o.mode = "explicit";
    o.chunk_x = x;
    o.chunk_y = y;
    o.chunk_z = z;
    return o;
}

std::vector<std::uint64_t> ids_of(const std::vector<Chunk>& chunks) {
    std::vector<std::uint64_t> ids;
    for (const Chunk& c : chunks) ids.push_back(c.id);
    return ids;
}

std::vector<std::uint64_t> sorted_halo(const Chunk& c) {
    std::vector<std::uint64_t> h(c.halo.begin(), c.halo.end());
    std::sort(h.begin(), h.end());
    return h;
}

std::vector<std::uint64_t> iota_to(std::uint64_t n) {
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), std::uint64_t(0));
    return v;
}

}  // namespace

TEST(ChunkGrid, SingleChunkWhenDisabledOrFewPoints) {
    PointCloud cloud = line_x({0.0f, 3.0f, 1.0f, 7.0f, 2.0f});
    ChunkingOptions disabled = explicit_grid(4, 4, 4);
    disabled.enabled = false;
    ChunkingOptions few;  // automatic, N <= target
    few.target_points_per_chunk = 5;
    for (const ChunkingOptions& o : {disabled, few}) {
        const std::vector<Chunk> chunks = build_chunks(cloud, o, 0.03f);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].id, 0u);
        EXPECT_EQ(chunks[0].core, iota_to(5));
        EXPECT_EQ(sorted_halo(chunks[0]), iota_to(5));
    }
}

struct AutoCase {
    const char* name;
    Point3f far_corner;  // the cloud spans (0,0,0) .. far_corner
    std::size_t n;
    std::uint64_t target;
    std::uint64_t x, y, z;
};

TEST(ChunkGrid, AutomaticCountsGrowLargestCellTiesXFirst) {
    const AutoCase cases[] = {
        // padded extents 10, 4, 1; needed 5: x, x, y
        {"slab", {9.998f, 3.998f, 0.998f}, 5, 1, 3, 2, 1},
        // cube, needed 8: x, y, z
        {"cube", {1.0f, 1.0f, 1.0f}, 8, 1, 2, 2, 2},
        // needed = ceil(9 / 4) = 3 on a cube: x, then y reaches 4 cells
        {"ceil", {1.0f, 1.0f, 1.0f}, 9, 4, 2, 2, 1},
        {"z_longest", {1.0f, 1.0f, 5.0f}, 3, 1, 1, 1, 3},
    };
    for (const AutoCase& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud;
        cloud.pts.assign(c.n, Point3f{0.0f, 0.0f, 0.0f});
        cloud.pts.back() = c.far_corner;
        ChunkingOptions o;
        o.target_points_per_chunk = c.target;
        const ChunkGrid g = make_chunk_grid(cloud, o);
        EXPECT_EQ(g.count[0], c.x);
        EXPECT_EQ(g.count[1], c.y);
        EXPECT_EQ(g.count[2], c.z);
    }
}

TEST(ChunkGrid, ExplicitSplitSharesBoundaryPointsInHalosOnly) {
    // Cells [-0.001, 5) and [5, 10.001); margin 0.2 * 2.5 = 0.5.
    PointCloud cloud = line_x({0.0f, 4.0f, 4.8f, 5.3f, 6.0f, 10.0f});
    ChunkingOptions o = explicit_grid(2, 1, 1);
    o.overlap_factor = 2.5f;
    const std::vector<Chunk> chunks = build_chunks(cloud, o, 0.2f);
    ASSERT_EQ(ids_of(chunks), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(chunks[0].core, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(chunks[1].core, (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(sorted_halo(chunks[0]), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(sorted_halo(chunks[1]), (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST(ChunkGrid, QuotientOnBoundaryGoesToHigherCell) {
    PointCloud cloud = line_x({0.0f, 2.0f});
    const ChunkingOptions o = explicit_grid(2, 1, 1);
    const ChunkGrid g = make_chunk_grid(cloud, o);
    const float boundary = g.min[0] + g.cell_size[0];
    ASSERT_EQ((boundary - g.min[0]) / g.cell_size[0], 1.0f);
    cloud.pts.push_back(Point3f{boundary, 0.0f, 0.0f});
    const std::vector<Chunk> chunks = build_chunks(cloud, o, 1e-6f);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].core, (std::vector<std::uint64_t>{0}));
    // The boundary point and the largest coordinate both live in the last cell.
    EXPECT_EQ(chunks[1].core, (std::vector<std::uint64_t>{1, 2}));
}

TEST(ChunkGrid, MarginOnlyCellsBecomeChunksUncoveredCellsDoNot) {
    // Five cells of width 2.0004 from -0.001; 3.9 sits in cell 1 and its
    // margin (0.5) reaches cell 2, which holds no point; cell 3 is untouched.
    PointCloud cloud = line_x({0.0f, 3.9f, 10.0f});
    ChunkingOptions o = explicit_grid(5, 1, 1);
    o.overlap_factor = 2.5f;
    const std::vector<Chunk> chunks = build_chunks(cloud, o, 0.2f);
    ASSERT_EQ(ids_of(chunks), (std::vector<std::uint64_t>{0, 1, 2, 4}));
    EXPECT_TRUE(chunks[2].core.empty());
    EXPECT_EQ(sorted_halo(chunks[2]), (std::vector<std::uint64_t>{1}));
    // The points at the two grid ends reach outside the grid: clamped, nothing extra.
    EXPECT_EQ(sorted_halo(chunks[0]), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(sorted_halo(chunks[3]), (std::vector<std::uint64_t>{2}));
}

TEST(ChunkGrid, IdsAreXMajorThenYThenZ) {
    // 2 x 2 x 2 grid, one point near each corner (margin tiny).
    std::vector<Point3f> pts;
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
            for (int z = 0; z < 2; ++z) pts.push_back(Point3f{float(x), float(y), float(z)});
    std::reverse(pts.begin(), pts.end());
    const std::vector<Chunk> chunks = build_chunks(cloud_of(pts), explicit_grid(2, 2, 2), 1e-6f);
    ASSERT_EQ(ids_of(chunks), iota_to(8));
    for (std::uint64_t id = 0; id < 8; ++id) {
        const Point3f& p = pts[chunks[id].core.at(0)];
        EXPECT_EQ(std::uint64_t(p.x) * 4 + std::uint64_t(p.y) * 2 + std::uint64_t(p.z), id);
    }
}

TEST(ChunkGrid, NonNumberCoordinateStaysOutOfBoxAndSitsInCellZero) {
    const std::vector<Point3f> finite = {{0.0f, 0.0f, 0.0f}, {10.0f, 10.0f, 0.0f}};
    std::vector<Point3f> pts = finite;
    pts.push_back(Point3f{10.0f, kNaN, 0.0f});
    const ChunkingOptions o = explicit_grid(2, 2, 1);
    const ChunkGrid with_nan = make_chunk_grid(cloud_of(pts), o);
    const ChunkGrid without = make_chunk_grid(cloud_of(finite), o);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(with_nan.min[a], without.min[a]);
        EXPECT_EQ(with_nan.extent[a], without.extent[a]);
    }
    const std::vector<Chunk> chunks = build_chunks(cloud_of(pts), o, 0.03f);
    // Point 2: x in cell 1, y in cell 0 -> id 2, as home and as its only halo.
    ASSERT_EQ(ids_of(chunks), (std::vector<std::uint64_t>{0, 2, 3}));
    EXPECT_EQ(chunks[1].core, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(sorted_halo(chunks[1]), (std::vector<std::uint64_t>{2}));
}

TEST(ChunkGrid, InfiniteCoordinateCollapsesItsAxisToCellZero) {
    // An infinite coordinate widens the box to an infinite extent on that
    // axis, so every quotient there is 0 or NaN: all points share cell 0 on
    // x, while y still splits.
    const std::vector<Point3f> pts = {{0.0f, 0.0f, 0.0f}, {10.0f, 10.0f, 0.0f}, {kInf, 10.0f, 0.0f},
                                      {-kInf, 0.0f, 0.0f}};
    const std::vector<Chunk> chunks = build_chunks(cloud_of(pts), explicit_grid(2, 2, 1), 0.03f);
    ASSERT_EQ(ids_of(chunks), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(chunks[0].core, (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(chunks[1].core, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(sorted_halo(chunks[1]), (std::vector<std::uint64_t>{1, 2}));
}

TEST(ChunkGrid, OversizedAndNonNumberMarginsStayOnTheGrid) {
    PointCloud cloud = line_x({0.0f, 5.0f, 10.0f});
    struct Case {
        const char* name;
        float epsilon;
        std::size_t halo_size;  // of every chunk
    };
    const Case cases[] = {
        {"huge", 1e30f, 3},    // margin many billions of cells wide: every cell
        {"infinite", kInf, 3},
        {"nan", kNaN, 1},      // home cell only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Chunk> chunks = build_chunks(cloud, explicit_grid(3, 1, 1), c.epsilon);
        ASSERT_EQ(ids_of(chunks), (std::vector<std::uint64_t>{0, 1, 2}));
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(chunks[k].core, (std::vector<std::uint64_t>{k}));
            EXPECT_EQ(chunks[k].halo.size(), c.halo_size);
            EXPECT_TRUE(chunks[k].halo.contains(k));
        }
    }
}

TEST(ChunkGrid, EmptyCloudThenFallbackChunk) {
    std::vector<Chunk> chunks = build_chunks(PointCloud{}, ChunkingOptions{}, 0.03f);
    EXPECT_TRUE(chunks.empty());
    add_fallback_chunk(chunks, 0);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].id, 0u);
    EXPECT_TRUE(chunks[0].core.empty());
    EXPECT_TRUE(chunks[0].halo.empty());
    add_fallback_chunk(chunks, 7);  // not empty: nothing happens
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].core.empty());

    std::vector<Chunk> fresh;
    add_fallback_chunk(fresh, 3);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].core, iota_to(3));
    EXPECT_EQ(sorted_halo(fresh[0]), iota_to(3));
}

TEST(ChunkGrid, GridLimits) {
    const PointCloud cloud = line_x({0.0f, 1.0f});
    const std::uint64_t i32 = std::numeric_limits<std::int32_t>::max();
    const std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        ChunkingOptions options;
        std::string message;  // empty: std::bad_alloc
    };
    const Case cases[] = {
        {"axis beyond int32", explicit_grid(i32 + 1, 1, 1), "chunk grid exceeds the 32-bit cell index range"},
        {"axis far beyond", explicit_grid(1, 1, u64), "chunk grid exceeds the 32-bit cell index range"},
        {"table cannot fit", explicit_grid(i32, i32, 1), ""},
        {"table beyond memory", explicit_grid(i32, 100000, 1), ""},
    };
    // A product beyond 64 bits is refused as memory no machine has.
    try {
        build_chunks(cloud, explicit_grid(i32, i32, i32), 0.03f);
        ADD_FAILURE() << "no error for an overflowing product";
    } catch (const std::bad_alloc& e) {
        EXPECT_EQ(std::string(e.what()), "chunk grid too large: chunk_x * chunk_y * chunk_z overflows");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            EXPECT_THROW(build_chunks(cloud, c.options, 0.03f), std::bad_alloc);
            continue;
        }
        try {
            build_chunks(cloud, c.options, 0.03f);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The table fits, but every one of 1000 points would join the halos of
    // all 10^8 cells: refused before anything is filled.
    PointCloud many;
    for (int i = 0; i < 1000; ++i) many.pts.push_back(Point3f{float(i), float(i % 10), 0.0f});
    EXPECT_THROW(build_chunks(many, explicit_grid(10000, 10000, 1), 1e30f), std::bad_alloc);

    // A long sparse grid is fine: only the two occupied cells become chunks.
    const std::vector<Chunk> chunks = build_chunks(cloud, explicit_grid(1000000, 1, 1), 1e-9f);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].core, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(chunks[1].core, (std::vector<std::uint64_t>{1}));
}

TEST(ChunkGrid, CoordinateOnCellBoundaryBelongsToTheCellAbove) {
    // Boxes padded to exactly [min, min + 8): four cells of width 2, so every
    // boundary, margin end and quotient below is exact.
    struct Case {
        const char* name;
        float lo, hi;  // the cloud's extreme x
        float min;     // the padded minimum they give
    };
    const Case cases[] = {
        {"positive", 0.001f, 7.999f, 0.0f},
        {"negative", -7.999f, -0.001f, -8.0f},
        {"around zero", -3.999f, 3.999f, -4.0f},
    };
    const float margin = 0.5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> xs = {c.lo, c.hi};
        for (int k = 1; k < 4; ++k) {
            const float boundary = c.min + 2.0f * float(k);
            xs.push_back(boundary);           // on the boundary
            xs.push_back(boundary - margin);  // margin ends on it from below
            xs.push_back(boundary + margin);  // margin starts on it from above
        }
        ChunkingOptions o = explicit_grid(4, 1, 1);
        o.overlap_factor = 1.0f;
        const PointCloud cloud = line_x(xs);
        const ChunkGrid g = make_chunk_grid(cloud, o);
        ASSERT_EQ(g.min[0], c.min);
        ASSERT_EQ(g.cell_size[0], 2.0f);
        const std::vector<Chunk> chunks = build_chunks(cloud, o, margin);
        ASSERT_EQ(ids_of(chunks), iota_to(4));
        for (std::uint64_t k = 1; k < 4; ++k) {
            SCOPED_TRACE("boundary " + std::to_string(k));
            const std::uint64_t on = 2 + 3 * (k - 1), below = on + 1, above = on + 2;
            const std::vector<std::uint64_t>& core = chunks[k].core;
            EXPECT_TRUE(std::find(core.begin(), core.end(), on) != core.end());
            EXPECT_TRUE(chunks[k].halo.contains(below));
            EXPECT_FALSE(chunks[k - 1].halo.contains(above));
            EXPECT_TRUE(chunks[k].halo.contains(above));
        }
    }
}

TEST(ChunkGrid, MemoryGuardAcceptsItsLowerBoundAndRefusesAByteLess) {
    // The guard prices every halo entry at its 8-byte item and 1.5 index
    // slots of 8 bytes, every chunk at its record and a first block of 16
    // slots, and every point at its core entry. Each case fills every cell,
    // so the chunks priced are the chunks built.
    struct Case {
        const char* name;
        std::uint64_t cells_x, cells_y;
        float epsilon;
    };
    const Case cases[] = {
        {"every point in every halo", 4, 4, 1e30f},
        {"narrow margins", 8, 1, 0.1f},
    };
    PointCloud cloud;
    for (int i = 0; i < 200; ++i) cloud.pts.push_back(Point3f{0.05f * float(i), float(i % 4), 0.0f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChunkingOptions o = explicit_grid(c.cells_x, c.cells_y, 1);
        const std::vector<Chunk> ample = build_chunks(cloud, o, c.epsilon);
        ASSERT_EQ(ample.size(), c.cells_x * c.cells_y);
        std::size_t entries = 0;
        for (const Chunk& chunk : ample) entries += chunk.halo.size();
        ASSERT_GT(entries, cloud.pts.size());
        const std::size_t bound =
            entries * (8 + 8 * 3 / 2) + ample.size() * (sizeof(Chunk) + 16 * 8) + cloud.pts.size() * 8;

        const std::vector<Chunk> fitted = build_chunks(cloud, o, c.epsilon, bound);
        ASSERT_EQ(ids_of(fitted), ids_of(ample));
        for (std::size_t k = 0; k < ample.size(); ++k) EXPECT_EQ(sorted_halo(fitted[k]), sorted_halo(ample[k]));
        EXPECT_THROW(build_chunks(cloud, o, c.epsilon, bound - 1), std::bad_alloc);
    }
}
