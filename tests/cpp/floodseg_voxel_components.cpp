/*
 * Tests voxel_connected_components, which splits the given point indices into groups of points
 * whose cells touch. Each result is turned into a set of sets, so the comparisons ignore the order
 * of components and of members. Fixed cases check counts and exact groupings: pairs of points,
 * index subsets, huge cell coordinates, non-finite points and extreme boxes or spacings. Random
 * clouds are checked against a slow 26-neighbour flood fill written here.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/voxel_components.hpp"

using floodseg::IndexSet;
using floodseg::voxel_connected_components;

namespace {

using Partition = std::set<std::set<std::size_t>>;

// Two equal components would merge into one element here, so the size checks in components_of are
// what catch a repeated group.
Partition as_partition(const std::vector<IndexSet>& comps) {
    Partition out;
    for (const IndexSet& c : comps) out.insert(std::set<std::size_t>(c.begin(), c.end()));
    return out;
}

IndexSet all_of(std::size_t n) {
    IndexSet s;
    for (std::size_t i = 0; i < n; ++i) s.insert(i);
    return s;
}

// Runs over every index. Each component must be non-empty and the sizes must add up to the point
// count, so a point dropped, or counted twice, changes the total.
Partition components_of(const std::vector<Point3f>& pts, float spacing) {
    const auto comps = voxel_connected_components(pts, all_of(pts.size()), spacing);
    std::size_t total = 0;
    for (const IndexSet& c : comps) {
        EXPECT_FALSE(c.empty());
        total += c.size();
    }
    EXPECT_EQ(total, pts.size());
    return as_partition(comps);
}

// Straightforward reference: int32 cells from the float box, 26-neighbour
// flood fill over occupied cells.
Partition reference_components(const std::vector<Point3f>& pts, float spacing) {
    // Cell edge is spacing × 1.1547; at spacing 0.11 that is about 0.127.
    const float v = static_cast<float>(static_cast<double>(spacing) * 1.1547);
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        // The box starts inverted at float max so the first finite point sets both bounds.
        lo[a] = 3.4028235e38f;
        hi[a] = -3.4028235e38f;
    }
    for (const Point3f& p : pts) {
        const float c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    std::int64_t n[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] -= 0.001f;
        hi[a] += 0.001f;
        // The 0.001 padding keeps each axis at least 0.002 wide for small coordinates, so n is at
        // least 1.
        n[a] = static_cast<std::int64_t>(std::ceil((hi[a] - lo[a]) / v));
    }
    std::map<std::array<std::int32_t, 3>, std::vector<std::size_t>> cells;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const float c[3] = {pts[i].x, pts[i].y, pts[i].z};
        std::array<std::int32_t, 3> k;
        for (int a = 0; a < 3; ++a) {
            std::int32_t q = static_cast<std::int32_t>((c[a] - lo[a]) / v);
            // Clamping to [0, n−1] keeps a point on the box's upper face in the last cell instead
            // of one past it.
            q = std::min<std::int32_t>(q, static_cast<std::int32_t>(n[a] - 1));
            k[a] = std::max<std::int32_t>(q, 0);
        }
        cells[k].push_back(i);
    }
    Partition out;
    std::set<std::array<std::int32_t, 3>> seen;
    // Each occupied cell not yet seen starts a component. seen.insert(...).second pushes every
    // cell once, and cells.count stops empty neighbours from being added to the map.
    for (const auto& [start, unused] : cells) {
        if (seen.count(start)) continue;
        std::set<std::size_t> comp;
        std::vector<std::array<std::int32_t, 3>> stack{start};
        seen.insert(start);
        while (!stack.empty()) {
            const auto k = stack.back();
            stack.pop_back();
            for (std::size_t i : cells[k]) comp.insert(i);
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dz = -1; dz <= 1; ++dz) {
                        const std::array<std::int32_t, 3> o{k[0] + dx, k[1] + dy, k[2] + dz};
                        if (cells.count(o) && seen.insert(o).second) stack.push_back(o);
                    }
        }
        out.insert(comp);
    }
    return out;
}

struct PairCase {
    std::vector<Point3f> pts;
    std::size_t components;
};

class VoxelPairs : public ::testing::TestWithParam<PairCase> {};

}  // namespace

// The index set, not the point vector, decides what is grouped: one point but no indices gives no
// components.
TEST(VoxelComponents, EmptySetGivesNothing) {
    const std::vector<Point3f> pts{{0, 0, 0}};
    EXPECT_TRUE(voxel_connected_components(pts, IndexSet(), 1.0f).empty());
}

// Spacing 1.0, cell edge 1.1547.
INSTANTIATE_TEST_SUITE_P(
    SpacingOne, VoxelPairs,
    ::testing::Values(PairCase{{{0, 0, 0}}, 1}, PairCase{{{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}, 1},
                      PairCase{{{0, 0, 0}, {1.5f, 0, 0}}, 1}, PairCase{{{0, 0, 0}, {2.5f, 0, 0}}, 2},
                      PairCase{{{0, 0, 0}, {1.5f, 0, 0}, {2.5f, 0, 0}}, 1},
                      PairCase{{{0, 0, 0}, {1.5f, 1.5f, 1.5f}}, 1}, PairCase{{{0, 0, 0}, {2.5f, 2.5f, 2.5f}}, 2},
                      // Every point on z = 40000: the 0.001 padding vanishes in float and
                      // the box has zero width on that axis.
                      PairCase{{{0, 0, 40000}, {1.5f, 0, 40000}}, 1},
                      PairCase{{{0, 0, 40000}, {2.5f, 0, 40000}, {2.5f, 0, 40000}}, 2},
                      PairCase{{{-50000, 70000, 40000}, {-50000, 70000, 40000}}, 1}));

// Traced at spacing 1 with lo ≈ −0.001: x = 1.5 falls in cell 1, next to the origin's cell 0, so
// they join. x = 2.5 falls in cell 2 (2.501 / 1.1547 ≈ 2.17), two cells away, so they stay apart.
TEST_P(VoxelPairs, CountsComponents) {
    EXPECT_EQ(components_of(GetParam().pts, 1.0f).size(), GetParam().components);
}

// The spread widens with each trial. Every third trial lays all points at z = 0.5, so that axis
// has zero width.
TEST(VoxelComponents, MatchesReferenceOnRandomClouds) {
    std::mt19937 gen(17);
    for (int trial = 0; trial < 40; ++trial) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f + trial * 0.2f);
        std::vector<Point3f> pts;
        const int n = 1 + static_cast<int>(gen() % 300);
        for (int i = 0; i < n; ++i) pts.push_back({u(gen), u(gen), trial % 3 == 0 ? 0.5f : u(gen)});
        ASSERT_EQ(components_of(pts, 0.11f), reference_components(pts, 0.11f)) << "trial " << trial;
    }
}

// Without the middle point of the chain the two ends fall apart.
TEST(VoxelComponents, OnlyTheGivenIndicesAreGrouped) {
    // Point 1 at x = 1.5 is the only bridge; without it, 0 (cell 0) and 2.5 (cell 2) are not
    // neighbours.
    const std::vector<Point3f> pts{{0, 0, 0}, {1.5f, 0, 0}, {2.5f, 0, 0}, {2.6f, 0, 0}};
    IndexSet some;
    some.insert(0);
    some.insert(2);
    some.insert(3);
    const Partition got = as_partition(voxel_connected_components(pts, some, 1.0f));
    EXPECT_EQ(got, (Partition{{0}, {2, 3}}));
}

// Cell coordinates of several billion (beyond int32) keep distant points in
// distinct cells instead of saturating them into one.
TEST(VoxelComponents, CellCoordinatesBeyondInt32StayDistinct) {
    // At spacing 1e-6 the cell edge is about 1.15e-6, so x = 10000 lies near cell 8.7e9, past the
    // int32 maximum of about 2.1e9.
    const std::vector<Point3f> pts{{0, 0, 0}, {5000, 0, 0}, {10000, 0, 0}, {10000, 0, 0}};
    EXPECT_EQ(components_of(pts, 1e-6f), (Partition{{0}, {1}, {2, 3}}));
}

TEST(VoxelComponents, NonFinitePointsStandAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN and infinite points each form their own component, while the two finite points 0.5 apart
    // share one.
    const std::vector<Point3f> pts{{0, 0, 0}, {nan, 0, 0}, {0.5f, 0, 0}, {0, -inf, 0}, {nan, nan, nan}};
    EXPECT_EQ(components_of(pts, 1.0f), (Partition{{0, 2}, {1}, {3}, {4}}));
    const std::vector<Point3f> only_bad{{nan, 0, 0}, {inf, 0, 0}};
    EXPECT_EQ(components_of(only_bad, 1.0f), (Partition{{0}, {1}}));
}

// Boxes whose width overflows float and odd spacings: every point still
// lands in exactly one component.
TEST(VoxelComponents, ExtremeBoxesAndSpacings) {
    // The x extent, 3e38 − (−3e38), overflows float to infinity. The spacings include zero,
    // negative, infinite and NaN, and each run only has to pass the invariants in components_of.
    const std::vector<Point3f> wide{{-3e38f, 0, 0}, {3e38f, 0, 0}, {0, 3.4e38f, -3.4e38f}, {1, 1, 1}};
    for (float spacing : {1.0f, 1e-6f, 3e38f, std::numeric_limits<float>::infinity(), 0.0f, -1.0f,
                          std::numeric_limits<float>::quiet_NaN()}) {
        components_of(wide, spacing);
        components_of({{0, 0, 0}, {0.5f, 0, 0}, {7, 7, 7}}, spacing);
    }
    // Even across an overflowing box, the two points far apart stay in separate components.
    EXPECT_EQ(components_of({{-3e38f, 0, 0}, {3e38f, 0, 0}}, 1.0f).size(), 2u);
}
