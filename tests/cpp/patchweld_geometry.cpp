// Region collection, plane fit, planarity and validity of patchweld regions.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "patchweld/region_geometry.hpp"

using namespace patchweld;

namespace {

RegionGeometry fit_all(const std::vector<Point3f>& pts) {
    std::vector<std::uint64_t> members(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) members[i] = i;
    return fit_region_geometry(pts, 7, members.data(), members.size());
}

}  // namespace

TEST(PatchweldRegions, RegionListMembersAndPointIndex) {
    const RegionSet r = collect_regions({5, -1, 5, 2, -3, std::numeric_limits<std::int32_t>::min()});
    EXPECT_EQ(r.region_labels, (std::vector<std::int32_t>{2, 5}));
    EXPECT_EQ(r.label_to_index.at(2), 0);
    EXPECT_EQ(r.label_to_index.at(5), 1);
    EXPECT_EQ(r.point_region, (std::vector<std::int32_t>{1, -1, 1, 0, -1, -1}));
    EXPECT_EQ(r.member_offsets, (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_EQ(r.members, (std::vector<std::uint64_t>{3, 0, 2}));

    const RegionSet none = collect_regions({-1, -2});
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.member_offsets, (std::vector<std::size_t>{0}));
}

TEST(PatchweldGeometry, SinglePoint) {
    const RegionGeometry g = fit_all({{1.5f, -2.0f, 3.0f}});
    EXPECT_EQ(g.label, 7);
    EXPECT_EQ(g.point_count, 1u);
    EXPECT_EQ(g.centroid.x, 1.5f);
    EXPECT_EQ(g.centroid.z, 3.0f);
    EXPECT_EQ(g.eigenvalues[0], 0.0f);
    EXPECT_EQ(g.eigenvalues[2], 0.0f);
    EXPECT_EQ(g.planarity, 0.0f);
    EXPECT_TRUE(g.valid);
    EXPECT_EQ(g.normal.x, 1.0f);
    EXPECT_EQ(g.normal.y, 0.0f);
    EXPECT_EQ(g.normal.z, 0.0f);
}

TEST(PatchweldGeometry, PlaneLineCubeAndTinyCluster) {
    // Points on z = 0: planarity 1, normal along z, unit length.
    const RegionGeometry plane = fit_all({{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {1, 2, 0}, {0.5f, 1, 0}});
    EXPECT_FLOAT_EQ(plane.planarity, 1.0f);
    EXPECT_FLOAT_EQ(std::fabs(plane.normal.z), 1.0f);
    EXPECT_TRUE(plane.valid);

    // Two distinct points (a line) count as planar.
    const RegionGeometry line = fit_all({{0, 0, 0}, {1, 1, 1}});
    EXPECT_NEAR(line.planarity, 1.0f, 1e-6f);
    EXPECT_TRUE(line.valid);

    // Isotropic cube corners: three equal eigenvalues, planarity 2/3.
    std::vector<Point3f> cube;
    for (int i = 0; i < 8; ++i) cube.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
    const RegionGeometry c = fit_all(cube);
    EXPECT_FLOAT_EQ(c.eigenvalues[0], 0.25f);
    EXPECT_FLOAT_EQ(c.eigenvalues[2], 0.25f);
    EXPECT_NEAR(c.planarity, 2.0f / 3.0f, 1e-6f);
    const float len2 = (c.normal.y * c.normal.y + c.normal.z * c.normal.z) + c.normal.x * c.normal.x;
    EXPECT_NEAR(len2, 1.0f, 1e-6f);

    // Eigenvalue sum at most 1e-8 (spread 1e-5): planarity 0 although the cluster is isotropic.
    std::vector<Point3f> tiny;
    for (const Point3f& p : cube) tiny.push_back({p.x * 1e-5f, p.y * 1e-5f, p.z * 1e-5f});
    EXPECT_EQ(fit_all(tiny).planarity, 0.0f);
    EXPECT_TRUE(fit_all(tiny).valid);
}

TEST(PatchweldGeometry, CentroidSumsInFloatInMemberOrder) {
    // In float, 1e8 + 1 == 1e8, so the mean of (1e8, 1, -1e8) is 0, not 1/3.
    const RegionGeometry g = fit_all({{1e8f, 0, 0}, {1, 0, 0}, {-1e8f, 0, 0}});
    EXPECT_EQ(g.centroid.x, 0.0f);
    // The member order decides: (1, 1e8, -1e8) gives 0 too, (1e8, -1e8, 1) gives 1/3.
    const std::vector<Point3f> pts = {{1e8f, 0, 0}, {1, 0, 0}, {-1e8f, 0, 0}};
    const std::vector<std::uint64_t> order = {0, 2, 1};
    EXPECT_EQ(fit_region_geometry(pts, 0, order.data(), 3).centroid.x, 1.0f / 3.0f);
}

TEST(PatchweldGeometry, NonFiniteMembersMakeTheRegionInvalid) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        const RegionGeometry g = fit_all({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {bad, 0.5f, 0}});
        EXPECT_FALSE(g.valid);
        // The solver does not converge on a NaN matrix: the region keeps its
        // count and centroid and the initial values of everything else.
        EXPECT_EQ(g.point_count, 4u);
        EXPECT_FALSE(std::isfinite(g.centroid.x));
        EXPECT_EQ(g.centroid.y, 0.375f);
        EXPECT_EQ(g.eigenvalues, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
        EXPECT_EQ(g.normal.x, 0.0f);
        EXPECT_EQ(g.normal.y, 0.0f);
        EXPECT_EQ(g.normal.z, 1.0f);
        EXPECT_EQ(g.planarity, 0.0f);
    }
    const RegionGeometry huge = fit_all({{3e38f, 0, 0}, {-3e38f, 0, 0}, {0, 3e38f, 0}});
    EXPECT_FALSE(huge.valid);  // the covariance overflows
}

TEST(PatchweldGeometry, OverflowingVarianceKeepsAFiniteNormalAndStaysValid) {
    // The x variance overflows to +inf while every other entry is finite: the
    // solver still converges, its eigenvalues come out NaN, and the normal is
    // an axis. Validity follows the normal alone, so the region is valid with
    // planarity 0 (planar only under a threshold of 0).
    const RegionGeometry g = fit_all({{2e19f, 0, 0}, {-2e19f, 0, 0}, {0, 1, 0}, {0, -1, 0}});
    EXPECT_EQ(g.centroid.x, 0.0f);
    EXPECT_TRUE(std::isnan(g.eigenvalues[0]));
    EXPECT_EQ(g.normal.x, 1.0f);
    EXPECT_EQ(g.normal.y, 0.0f);
    EXPECT_EQ(g.normal.z, 0.0f);
    EXPECT_EQ(g.planarity, 0.0f);
    EXPECT_TRUE(g.valid);
    MergeParams p;
    p.min_region_size = 1;
    EXPECT_FALSE(is_planar_region(g, p));
    p.planarity_threshold = 0.0f;
    EXPECT_TRUE(is_planar_region(g, p));
}

TEST(PatchweldGeometry, PlanarCountUsesSizeValidityAndThreshold) {
    std::vector<RegionGeometry> g(4);
    for (RegionGeometry& r : g) {
        r.valid = true;
        r.point_count = 20;
        r.planarity = 0.6f;
    }
    g[1].point_count = 19;
    g[2].valid = false;
    g[3].planarity = 0.59f;
    MergeParams p;
    EXPECT_EQ(count_planar_regions(g, p), 1);
    p.planarity_threshold = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(count_planar_regions(g, p), 0);
}
