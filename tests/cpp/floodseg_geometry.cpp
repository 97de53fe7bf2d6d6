/*
 * Tests the geometry routines on small hand-built clouds: the single-point and grouped normal
 * estimates, the normal batch's size limit, region plane fitting and the seed gate. Each test
 * wraps its points in a fixture that exposes the cloud and a kd-tree over it, and passes both to
 * the routine under test. Normals are mostly compared up to sign through the absolute dot product,
 * since a fitted plane's normal may point either way. The grouped estimate, the centroid and the
 * fallback axes are instead compared exactly, down to the bit.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/geometry.hpp"

#include "cloud_fixtures.hpp"

using floodseg::estimate_point_normal;
using floodseg::fit_region_plane;
using floodseg::FloodsegParams;
using floodseg::Region;
using floodseg::seed_passes_gating;

namespace {

using Fixture = test_clouds::TreeFixture;

// Builds an nx by ny grid with spacing step in x and y and z = slope_x · x, so its normal is
// parallel to (-slope_x, 0, 1); slope 0.5 gives length sqrt(1.25).
std::vector<Point3f> plane_grid(int nx, int ny, float step, float slope_x) {
    std::vector<Point3f> pts;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) pts.push_back({i * step, j * step, slope_x * i * step});
    return pts;
}

// Passes for either sign of n; the direction given must be of unit length for the test to mean
// parallel.
void expect_parallel(const Point3f& n, float x, float y, float z, float tol = 1e-5f) {
    const float dot = n.x * x + n.y * y + n.z * z;
    EXPECT_NEAR(std::fabs(dot), 1.0f, tol) << n.x << " " << n.y << " " << n.z;
}

// A seed with `others` points on a circle of radius 0.1 around it, in z = 0.
std::vector<Point3f> disc(int others) {
    // The seed is index 0, which is the index the gate tests query.
    std::vector<Point3f> pts{{0, 0, 0}};
    for (int k = 0; k < others; ++k) {
        const float a = 6.2831853f * k / others;
        pts.push_back({0.1f * std::cos(a), 0.1f * std::sin(a), 0});
    }
    return pts;
}

}  // namespace

// Every point here gets the fallback normal +z exactly.
TEST(EstimatePointNormal, FewerThanThreeNeighboursGiveUp) {
    Fixture f({{0, 0, 0}, {0.1f, 0, 0}, {5, 0, 0}});
    for (std::size_t i : {0u, 1u, 2u}) {
        const Point3f n = estimate_point_normal(*f.tree, f.cloud, i, 0.03f);
        EXPECT_EQ(n.x, 0.0f);
        EXPECT_EQ(n.y, 0.0f);
        EXPECT_EQ(n.z, 1.0f);
    }
}

// Identical points give an all-zero scatter, so the returned axis is the solver's first, x, not
// the fallback +z.
TEST(EstimatePointNormal, CoincidentPointsGiveTheSolversFirstAxis) {
    Fixture f({{1, 2, 3}, {1, 2, 3}, {1, 2, 3}});
    const Point3f n = estimate_point_normal(*f.tree, f.cloud, 1, 0.03f);
    EXPECT_EQ(n.x, 1.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
}

// Index 27 is grid cell (3, 3), away from the grid's edges.
TEST(EstimatePointNormal, PlanesGiveTheirNormal) {
    Fixture flat(plane_grid(8, 8, 0.02f, 0.0f));
    expect_parallel(estimate_point_normal(*flat.tree, flat.cloud, 27, 0.03f), 0, 0, 1);
    Fixture tilted(plane_grid(8, 8, 0.02f, 0.5f));
    const float len = std::sqrt(1.25f);
    expect_parallel(estimate_point_normal(*tilted.tree, tilted.cloud, 27, 0.03f), -0.5f / len, 0, 1 / len);
}

// Offsets are taken from the query point, not from the neighbourhood mean:
// about the query the spread along z (4 · 0.1²) exceeds that along x and y
// (4 · 0.05²), about the mean it would be the smallest.
TEST(EstimatePointNormal, OffsetsAreFromTheQueryPoint) {
    Fixture f({{0, 0, 0}, {0.05f, 0.05f, 0.1f}, {-0.05f, 0.05f, 0.1f}, {0.05f, -0.05f, 0.1f},
               {-0.05f, -0.05f, 0.1f}});
    const Point3f n = estimate_point_normal(*f.tree, f.cloud, 0, 0.03f);
    EXPECT_NEAR(n.z, 0.0f, 1e-6f);

    // The region fit over the same five points does centre on their mean, so its normal is +z
    // instead.
    Region r;
    for (std::size_t i = 0; i < 5; ++i) r.members.insert(i);
    fit_region_plane(r, f.cloud.pts);
    expect_parallel(r.normal, 0, 0, 1);
}

// Normals computed in groups, with repeated points taking the normal of
// their first copy, equal the one-by-one estimate bit for bit, in any order
// of rows and across runs of copies longer than a group can hold.
TEST(EstimatePointNormals, GroupsAndRepeatsMatchOneByOne) {
    // Appending 9000 copies of one point makes a run of repeats longer than any group.
    std::vector<Point3f> pts = test_clouds::awkward_cloud(5, 3000, 211);
    const Point3f spot = pts[10];
    for (int k = 0; k < 9000; ++k) pts.push_back(spot);
    Fixture f(pts);
    std::vector<std::size_t> rows(f.cloud.pts.size());
    // Steps through the rows with stride 7919, so they are visited out of storage order.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = (i * 7919) % rows.size();
    for (bool tree_order : {true, false}) {
        SCOPED_TRACE(tree_order ? "tree order" : "scattered rows");
        // Prefilled with 9s so a row that was never written cannot match a real estimate.
        std::vector<Point3f> got(f.cloud.pts.size(), Point3f{9.0f, 9.0f, 9.0f});
        const auto store = [&got](std::size_t i, const Point3f& n) { got[i] = n; };
        const auto all = [](std::size_t) { return true; };
        if (tree_order)
            floodseg::estimate_point_normals(*f.tree, f.cloud, 0.05f, f.cloud.tree_rows, all, store);
        else
            floodseg::estimate_point_normals(*f.tree, f.cloud, 0.05f, rows, all, store);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Rows kept out of the tree are not in its row list.
            if (tree_order && !is_finite_point(f.cloud.pts[i])) continue;
            const Point3f want = estimate_point_normal(*f.tree, f.cloud, i, 0.05f);
            // memcmp demands bit equality, which also tells -0 from 0.
            ASSERT_EQ(std::memcmp(&got[i], &want, sizeof(Point3f)), 0) << "row " << i;
        }
    }
}

// One batch takes at most kSize points; more are refused in every build.
TEST(NormalBatch, MorePointsThanOneBatchThrows) {
    Fixture f(plane_grid(6, 6, 0.1f, 0.0f));
    const std::size_t n = floodseg::NormalBatch::kSize;
    std::vector<Point3f> normals(n + 1, Point3f{9.0f, 9.0f, 9.0f});
    floodseg::NormalBatch batch;
    // One point past capacity throws std::length_error, and the slot just past the batch keeps its
    // 9.
    EXPECT_THROW(batch.run(*f.tree, f.cloud.pts.data(), n + 1, 0.25f, normals.data()), std::length_error);
    EXPECT_EQ(normals[n].x, 9.0f) << "nothing written past the batch";
    // Exactly kSize points run; the grid is flat at z = 0, so every normal is ±z.
    batch.run(*f.tree, f.cloud.pts.data(), n, 0.25f, normals.data());
    for (std::size_t j = 0; j < n; ++j) expect_parallel(normals[j], 0.0f, 0.0f, 1.0f);
}

// With no members, the stale centroid (9, 9, 9) and normal (0, 1, 0) are replaced by the origin
// and +z.
TEST(FitRegionPlane, EmptyAndSingleMember) {
    const std::vector<Point3f> pts{{4, 5, 6}};
    Region r;
    r.centroid = {9, 9, 9};
    r.normal = {0, 1, 0};
    fit_region_plane(r, pts);
    EXPECT_EQ(r.centroid.x, 0.0f);
    EXPECT_EQ(r.centroid.z, 0.0f);
    EXPECT_EQ(r.normal.z, 1.0f);

    // A single member gives its own coordinates as the centroid and the solver's first axis, x, as
    // the normal, and the member set is left alone.
    r.members.insert(0);
    fit_region_plane(r, pts);
    EXPECT_EQ(r.centroid.x, 4.0f);
    EXPECT_EQ(r.centroid.y, 5.0f);
    EXPECT_EQ(r.centroid.z, 6.0f);
    EXPECT_EQ(r.normal.x, 1.0f);
    EXPECT_EQ(r.normal.y, 0.0f);
    EXPECT_EQ(r.normal.z, 0.0f);
    EXPECT_EQ(r.members.size(), 1u);
}

// The centroid is the float running sum in member order divided by the count.
TEST(FitRegionPlane, CentroidIsTheFloatMeanInMemberOrder) {
    const std::vector<Point3f> pts = plane_grid(7, 5, 0.013f, 0.25f);
    Region r;
    // Members are inserted in descending order, skipping every index with remainder 1 mod 3, and
    // the sums below are replayed in the set's own iteration order.
    for (std::size_t i = pts.size(); i-- > 0;)
        if (i % 3 != 1) r.members.insert(i);
    fit_region_plane(r, pts);
    float sx = 0, sy = 0, sz = 0;
    for (std::size_t m : r.members) {
        sx += pts[m].x;
        sy += pts[m].y;
        sz += pts[m].z;
    }
    const float n = static_cast<float>(r.members.size());
    EXPECT_EQ(r.centroid.x, sx / n);
    EXPECT_EQ(r.centroid.y, sy / n);
    EXPECT_EQ(r.centroid.z, sz / n);
    const float len = std::sqrt(1.0625f);
    // Slope 0.25 gives a normal parallel to (-0.25, 0, 1) / sqrt(1.0625).
    expect_parallel(r.normal, -0.25f / len, 0, 1 / len);
    EXPECT_NEAR(r.normal.x * r.normal.x + r.normal.y * r.normal.y + r.normal.z * r.normal.z, 1.0f, 1e-6f);
}

TEST(SeedGate, GatingOffPassesEverySeed) {
    // Point 1 has a NaN x coordinate.
    Fixture f({{0, 0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0, 0}});
    FloodsegParams p;
    p.enable_seed_gating = false;
    EXPECT_TRUE(seed_passes_gating(0, f.cloud, *f.tree, p));
    EXPECT_TRUE(seed_passes_gating(1, f.cloud, *f.tree, p));
    p.enable_seed_gating = true;
    // With gating on, neither seed passes, since two points cannot reach the default minimum of 10
    // neighbours.
    EXPECT_FALSE(seed_passes_gating(0, f.cloud, *f.tree, p));
    EXPECT_FALSE(seed_passes_gating(1, f.cloud, *f.tree, p));
}

TEST(SeedGate, NeighbourCountIncludesTheSeed) {
    FloodsegParams p;  // seed_min_neighbors 10
    Fixture nine_others(disc(9));
    // Nine others plus the seed make exactly 10, which passes, while eight others plus the seed
    // make 9, which fails.
    EXPECT_TRUE(seed_passes_gating(0, nine_others.cloud, *nine_others.tree, p));
    Fixture eight_others(disc(8));
    EXPECT_FALSE(seed_passes_gating(0, eight_others.cloud, *eight_others.tree, p));
}

struct GateCase {
    const char* name;
    std::vector<Point3f> pts;
    float planarity_min;
    float scattering_max;
    bool passes;
};

class SeedGateRatios : public ::testing::TestWithParam<GateCase> {};

namespace {

// Collinear points 0.01 apart along x: they fail the planarity floor of 0.2 but pass once the
// floor is 0.
std::vector<Point3f> line(int n) {
    std::vector<Point3f> pts;
    for (int i = 0; i < n; ++i) pts.push_back({0.01f * i, 0.0f, 0.0f});
    return pts;
}

// The centre followed by each cube corner twice, 17 points with the same spread on all three axes:
// they fail a scattering maximum of 0.35 but pass at 1.0 with no floor.
std::vector<Point3f> cube_corners() {
    std::vector<Point3f> pts{{0, 0, 0}};
    for (int i = 0; i < 8; ++i)
        for (int rep = 0; rep < 2; ++rep)
            pts.push_back({(i & 1 ? 0.05f : -0.05f), (i & 2 ? 0.05f : -0.05f), (i & 4 ? 0.05f : -0.05f)});
    return pts;
}

}  // namespace

// Twelve coincident points pass only with both thresholds at 0. A NaN in either threshold fails
// even the disc that passes otherwise.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeedGateRatios,
    ::testing::Values(GateCase{"disc", disc(12), 0.2f, 0.35f, true},
                      GateCase{"line", line(12), 0.2f, 0.35f, false},
                      GateCase{"line_no_planarity_floor", line(12), 0.0f, 0.35f, true},
                      GateCase{"cube", cube_corners(), 0.2f, 0.35f, false},
                      GateCase{"cube_loose", cube_corners(), 0.0f, 1.0f, true},
                      GateCase{"coincident", std::vector<Point3f>(12, Point3f{1, 1, 1}), 0.2f, 0.35f, false},
                      GateCase{"coincident_loose", std::vector<Point3f>(12, Point3f{1, 1, 1}), 0.0f, 0.0f, true},
                      GateCase{"nan_planarity_min", disc(12), std::numeric_limits<float>::quiet_NaN(), 0.35f,
                               false},
                      GateCase{"nan_scattering_max", disc(12), 0.2f, std::numeric_limits<float>::quiet_NaN(),
                               false}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST_P(SeedGateRatios, PlanarityAndScattering) {
    const GateCase& c = GetParam();
    Fixture f(c.pts);
    FloodsegParams p;
    p.seed_planarity_min = c.planarity_min;
    p.seed_scattering_max = c.scattering_max;
    // Only the two ratio thresholds change from their defaults, and seed 0 is the disc centre, the
    // line's first point or the cube's centre.
    EXPECT_EQ(seed_passes_gating(0, f.cloud, *f.tree, p), c.passes);
}
