#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/region_growth.hpp"

using floodseg::FloodsegParams;
using floodseg::GrowthScratch;
using floodseg::IndexSet;
using floodseg::next_refit_threshold;
using floodseg::passes_growth_test;
using floodseg::Region;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

struct GrowthCase {
    const char* name;
    Point3f pm;
    Point3f nm;
    bool oriented;
    float cos_alpha;
    bool passes;
};

class GrowthTest : public ::testing::TestWithParam<GrowthCase> {};

struct RefitCase {
    std::uint64_t current;
    float multiplier;
    std::uint64_t next;
};

class NextRefit : public ::testing::TestWithParam<RefitCase> {};

}  // namespace

// Plane through the origin with normal +z; epsilon 0.25 and multiplier 2 make
// the plane-distance tolerance exactly 0.5; max_dist_from_cent 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrowthTest,
    ::testing::Values(
        GrowthCase{"on_plane", {1, 0, 0}, {0, 0, 1}, false, 0.9f, true},
        GrowthCase{"distance_at_tolerance", {0, 0, 0.5f}, {0, 0, 1}, false, 0.9f, true},
        GrowthCase{"distance_past_tolerance", {0, 0, 0.50001f}, {0, 0, 1}, false, 0.9f, false},
        GrowthCase{"below_plane", {0, 0, -0.5f}, {0, 0, 1}, false, 0.9f, true},
        // At the plane point t = cos alpha and the agreement must exceed it.
        GrowthCase{"agreement_equal_fails", {0, 0, 0}, {0, 0, 0.5f}, false, 0.5f, false},
        GrowthCase{"agreement_above_passes", {0, 0, 0}, {0, 0, 0.50001f}, false, 0.5f, true},
        GrowthCase{"flipped_unoriented", {1, 1, 0}, {0, 0, -1}, false, 0.9f, true},
        GrowthCase{"flipped_oriented", {1, 1, 0}, {0, 0, -1}, true, 0.9f, false},
        // The required agreement rises with distance: at 5 of 10, t = 0.5 · 0.1 + 0.9 = 0.95.
        GrowthCase{"rising_threshold_fails", {5, 0, 0}, {0.3f, 0, 0.94f}, false, 0.9f, false},
        GrowthCase{"rising_threshold_passes", {5, 0, 0}, {0.3f, 0, 0.96f}, false, 0.9f, true},
        // Beyond max_dist_from_cent t = 1: a unit normal never passes, a longer one can.
        GrowthCase{"beyond_max_dist_unit", {20, 0, 0}, {0, 0, 1}, false, 0.9f, false},
        GrowthCase{"beyond_max_dist_long", {20, 0, 0}, {0, 0, 1.5f}, false, 0.9f, true},
        GrowthCase{"nan_point", {kNaN, 0, 0}, {0, 0, 1}, false, 0.9f, false},
        GrowthCase{"nan_normal", {1, 0, 0}, {kNaN, 0, 1}, false, 0.9f, false},
        GrowthCase{"infinite_point", {kInf, 0, 0}, {0, 0, 1}, false, 0.9f, false}),
    [](const ::testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.name); });

TEST_P(GrowthTest, AgreementAndDistance) {
    const GrowthCase& c = GetParam();
    FloodsegParams p;
    p.epsilon = 0.25f;
    p.epsilon_multiplier = 2.0f;
    p.max_dist_from_cent = 10.0f;
    p.oriented_normals = c.oriented;
    EXPECT_EQ(passes_growth_test(c.pm, c.nm, Point3f{0, 0, 0}, Point3f{0, 0, 1}, p, c.cos_alpha), c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextRefit,
    ::testing::Values(RefitCase{4, 2.0f, 8}, RefitCase{8, 2.0f, 16}, RefitCase{0, 2.0f, 1},
                      RefitCase{4, 1.0f, 5}, RefitCase{4, 0.5f, 5}, RefitCase{4, 0.0f, 5},
                      RefitCase{10, 1.5f, 15},
                      // The product is taken in double from the float multiplier:
                      // 1.1f · 10 = 11.0000002..., whose ceiling is 12 (11 in float).
                      RefitCase{10, 1.1f, 12},
                      RefitCase{std::uint64_t(1) << 62, 2.0f, std::uint64_t(1) << 63},
                      // Out of the uint64 range: saturates, so no later refit.
                      RefitCase{std::uint64_t(1) << 63, 4.0f, kNever}, RefitCase{4, kInf, kNever},
                      RefitCase{4, 1e30f, kNever},
                      // Not a number or negative: the region's refits stop.
                      RefitCase{4, kNaN, kNever}, RefitCase{0, kInf, kNever}, RefitCase{4, -1.0f, kNever},
                      RefitCase{4, -kInf, kNever},
                      // A zero product (-0.0 included) is not negative.
                      RefitCase{0, -1.0f, 1}, RefitCase{0, 0.0f, 1}));

TEST_P(NextRefit, Threshold) {
    const RefitCase& c = GetParam();
    EXPECT_EQ(next_refit_threshold(c.current, c.multiplier), c.next);
}

namespace {

struct GrowFixture {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
    FloodsegParams p;
    IndexSet available;
    GrowthScratch scratch;

    GrowFixture(std::vector<Point3f> pts, std::vector<Point3f> normals) {
        cloud.pts = std::move(pts);
        cloud.normals = std::move(normals);
        tree = build_kdtree(cloud);
        for (std::size_t i = 0; i < cloud.pts.size(); ++i) available.insert(i);
    }

    Region grow(std::size_t seed, bool retest_seed) {
        available.erase(seed);
        const auto normal_of = [this](std::size_t i) { return cloud.normals[i]; };
        return floodseg::grow_region(cloud, *tree, p, std::cos(p.alpha), seed, available, retest_seed, normal_of,
                                     scratch);
    }
};

Point3f tilted_about_y(float deg) {
    const float a = deg * 3.1415927f / 180.0f;
    return Point3f{-std::sin(a), 0.0f, std::cos(a)};
}

// Seed (0, 0, 0) with normal +z and eight points around it on the plane
// z = x · tan 30°, whose normals lean 20° the same way. All join in the first
// wave (20° < 27°); the refit finds the 30° plane, which the seed's own
// normal no longer matches.
GrowFixture tilted_patch() {
    std::vector<Point3f> pts{{0, 0, 0}};
    std::vector<Point3f> normals{{0, 0, 1}};
    for (float x : {-0.05f, 0.0f, 0.05f})
        for (float y : {-0.05f, 0.0f, 0.05f}) {
            if (x == 0.0f && y == 0.0f) continue;
            pts.push_back({x, y, x * std::tan(30.0f * 3.1415927f / 180.0f)});
            normals.push_back(tilted_about_y(20.0f));
        }
    return GrowFixture(pts, normals);
}

}  // namespace

TEST(GrowRegion, RefitRetestsEveryMemberButTheSeed) {
    GrowFixture kept = tilted_patch();
    const Region r = kept.grow(0, false);
    EXPECT_EQ(r.members.size(), 9u);
    EXPECT_TRUE(kept.available.empty());
    const float dot = r.normal.x * tilted_about_y(30.0f).x + r.normal.z * tilted_about_y(30.0f).z;
    EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5f);

    GrowFixture released = tilted_patch();
    const Region r2 = released.grow(0, true);
    EXPECT_EQ(r2.members.size(), 8u);
    EXPECT_FALSE(r2.members.contains(0));
    EXPECT_TRUE(released.available.contains(0));
    EXPECT_EQ(released.available.size(), 1u);
}

// A member released by a refit goes back to the available set; the refit's
// centroid still counts it, since it was a member when the plane was fitted.
TEST(GrowRegion, ReleasedMemberReturnsToTheAvailableSet) {
    std::vector<Point3f> pts{{0, 0, 0}, {0.05f, 0, 0}, {-0.05f, 0, 0}, {0, 0.05f, 0}, {0, -0.05f, 0},
                             {0.05f, 0.05f, 0}};
    std::vector<Point3f> normals(5, Point3f{0, 0, 1});
    normals[0] = tilted_about_y(20.0f);
    normals.push_back(tilted_about_y(40.0f));  // 20° from the seed's normal, 40° from the plane's
    GrowFixture f(pts, normals);
    const Region r = f.grow(0, false);
    EXPECT_EQ(r.members.size(), 5u);
    EXPECT_FALSE(r.members.contains(5));
    EXPECT_TRUE(f.available.contains(5));
    EXPECT_FLOAT_EQ(r.centroid.x, 0.05f / 6.0f);
    EXPECT_FLOAT_EQ(r.centroid.y, 0.05f / 6.0f);
}

// The refit check also follows a wave that accepted nothing: an isolated seed
// with first_refit 1 is refitted to a one-point plane, whose normal is the
// solver's first axis.
TEST(GrowRegion, RefitAfterAnEmptyWave) {
    GrowFixture f({{0, 0, 0}, {9, 9, 9}}, {{0, 0, 1}, {0, 0, 1}});
    f.p.first_refit = 1;
    const Region r = f.grow(0, false);
    EXPECT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.normal.x, 1.0f);
    EXPECT_EQ(r.normal.z, 0.0f);

    GrowFixture g({{0, 0, 0}, {9, 9, 9}}, {{0, 0, 1}, {0, 0, 1}});
    const Region unfitted = g.grow(0, false);  // first_refit 4 is never reached
    EXPECT_EQ(unfitted.normal.z, 1.0f);
}

// Non-finite points are never neighbours, so they never join; a non-finite
// seed grows nothing.
TEST(GrowRegion, NonFinitePointsNeverJoin) {
    std::vector<Point3f> pts;
    for (int i = 0; i < 10; ++i) pts.push_back({0.02f * (i % 5), 0.02f * (i / 5), 0});
    pts.push_back({kNaN, 0, 0});
    pts.push_back({0.05f, kInf, 0});
    std::vector<Point3f> normals(pts.size(), Point3f{0, 0, 1});
    GrowFixture f(pts, normals);
    f.p.first_refit = 0;
    const Region r = f.grow(3, false);
    EXPECT_EQ(r.members.size(), 10u);
    EXPECT_TRUE(f.available.contains(10));
    EXPECT_TRUE(f.available.contains(11));

    GrowFixture g(pts, normals);
    g.p.first_refit = 0;
    EXPECT_EQ(g.grow(10, true).members.size(), 0u);
    GrowFixture h(pts, normals);
    EXPECT_EQ(h.grow(10, false).members.size(), 1u);
}
