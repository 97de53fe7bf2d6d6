#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/chunk_attach.hpp"
#include "floodseg/leftovers.hpp"

using namespace floodseg;

namespace {

struct Scene {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
    std::vector<Region> regions;
    IndexMap<std::uint64_t> point_region;
    IndexSet leftovers;

    std::size_t add(float x, float y, float z) {
        cloud.pts.push_back(Point3f{x, y, z});
        return cloud.pts.size() - 1;
    }
    // A region with a given plane; its members are indexed in point_region.
    std::size_t add_region(const std::vector<std::size_t>& members, Point3f centroid, Point3f normal) {
        Region r;
        r.centroid = centroid;
        r.normal = normal;
        for (std::size_t m : members) {
            r.members.insert(m);
            point_region.set(m, regions.size());
        }
        regions.push_back(std::move(r));
        return regions.size() - 1;
    }
    void build() { tree = build_kdtree(cloud); }
    RegionAssignment<IndexMap<std::uint64_t>> assignment() { return {point_region, leftovers, regions}; }
};

FloodsegParams unit_params(float epsilon_multiplier) {
    FloodsegParams p;
    p.epsilon = 1.0f;  // radius value 1: neighbours closer than 1
    p.epsilon_multiplier = epsilon_multiplier;
    return p;
}

// Region members on the plane z = 0 around the origin, x <= 0.
std::vector<std::size_t> floor_patch(Scene& s) {
    std::vector<std::size_t> out;
    for (float x : {-1.0f, -0.5f, 0.0f})
        for (float y : {-0.5f, 0.0f, 0.5f}) out.push_back(s.add(x, y, 0.0f));
    return out;
}

}  // namespace

TEST(LeftoverScore, NearnessAgainstPlaneDistance) {
    // tolerance 2, epsilon 1: score = plane distance / 2 + d².
    struct Case {
        float a_dist, a_d2, b_dist, b_d2;
        std::uint64_t region;
        float plane;
    };
    const Case cases[] = {
        {1.5f, 0.25f, 0.2f, 0.81f, 1, 0.2f},   // 1.0 against 0.91: B
        {1.5f, 0.25f, 0.4f, 0.81f, 0, 1.5f},   // 1.0 against 1.01: A
        {2.5f, 0.01f, 1.0f, 0.81f, 0, 2.5f},   // A wins the score although beyond the tolerance
        {1.0f, 0.25f, 1.0f, 0.25f, 0, 1.0f},   // equal scores: the nearer-listed one
    };
    for (const Case& c : cases) {
        std::vector<Region> regions(2);
        regions[0].centroid = Point3f{0.0f, 0.0f, c.a_dist};
        regions[1].centroid = Point3f{0.0f, 0.0f, -c.b_dist};
        IndexMap<std::uint64_t> point_region;
        point_region.set(10, 0);
        point_region.set(11, 1);
        // Point 12 is in no region and is skipped.
        const std::vector<RadiusItem> nbrs = {{12, 0.0f}, {10, c.a_d2}, {11, c.b_d2}};
        const ScoredRegion best =
            best_scored_region(Point3f{0.0f, 0.0f, 0.0f}, nbrs, point_region, regions, 2.0f, 1.0f);
        ASSERT_TRUE(best.found);
        EXPECT_EQ(best.region, c.region);
        EXPECT_FLOAT_EQ(best.plane_distance, c.plane);
    }
    std::vector<Region> none;
    IndexMap<std::uint64_t> empty_map;
    EXPECT_FALSE(best_scored_region(Point3f{0, 0, 0}, {{3, 0.0f}}, empty_map, none, 2.0f, 1.0f).found);
}

TEST(ReassignLeftovers, GroupPassAttachesWithinToleranceInclusiveAndRefits) {
    Scene s;
    std::vector<std::size_t> floor = floor_patch(s);
    for (float x : {0.5f, 1.0f})
        for (float y : {-0.5f, 0.0f, 0.5f}) floor.push_back(s.add(x, y, 0.0f));
    const std::size_t r = s.add_region(floor, Point3f{0.0f, 0.0f, 0.0f}, Point3f{0.0f, 0.0f, 1.0f});
    // A column of leftovers above the origin, chained within one cell edge;
    // only the lowest has a region neighbour, the top one sits exactly at T.
    const std::size_t col[] = {s.add(0.0f, 0.0f, 0.6f), s.add(0.0f, 0.0f, 1.3f), s.add(0.0f, 0.0f, 2.0f)};
    const std::size_t far_point = s.add(50.0f, 50.0f, 50.0f);
    for (std::size_t p : col) s.leftovers.insert(p);
    s.build();

    std::vector<std::int32_t> labels(s.cloud.pts.size(), -1);
    for (std::size_t m : floor) labels[m] = 0;
    const FloodsegParams p = unit_params(2.0f);  // T = 2
    reassign_leftovers(s.cloud, *s.tree, p, s.assignment(), &labels);

    EXPECT_TRUE(s.leftovers.empty());
    for (std::size_t q : col) {
        EXPECT_EQ(labels[q], 0);
        EXPECT_TRUE(s.regions[r].members.contains(q));
        ASSERT_NE(s.point_region.find(q), nullptr);
        EXPECT_EQ(*s.point_region.find(q), r);
    }
    EXPECT_EQ(labels[far_point], -1);  // not a leftover: untouched
    // The group pass refitted the region: its centroid rose above z = 0.
    EXPECT_GT(s.regions[r].centroid.z, 0.1f);
}

TEST(ReassignLeftovers, ComponentSplitsBetweenRegionsAndTheRestGetsFreshLabels) {
    Scene s;
    const std::size_t a = s.add_region(floor_patch(s), Point3f{0, 0, 0}, Point3f{0, 0, 1});
    std::vector<std::size_t> wall;
    for (float y : {-0.5f, 0.0f, 0.5f})
        for (float z : {1.0f, 1.5f, 2.0f}) wall.push_back(s.add(2.0f, y, z));
    const std::size_t b = s.add_region(wall, Point3f{2, 0, 1.5f}, Point3f{1, 0, 0});
    // One chained component: two points on the floor plane, one on neither
    // plane, one on the wall plane.
    const std::size_t on_a1 = s.add(0.5f, 0.0f, 0.0f);
    const std::size_t on_a2 = s.add(1.3f, 0.0f, 0.05f);
    const std::size_t off = s.add(1.6f, 0.0f, 0.6f);
    const std::size_t on_b = s.add(2.0f, 0.0f, 0.45f);
    // An isolated leftover far from everything.
    const std::size_t lone = s.add(40.0f, 0.0f, 0.0f);
    // A labelled point outside every region carries the largest label.
    const std::size_t marker = s.add(-40.0f, 0.0f, 0.0f);
    for (std::size_t q : {on_a1, on_a2, off, on_b, lone}) s.leftovers.insert(q);
    s.build();

    std::vector<std::int32_t> labels(s.cloud.pts.size(), -1);
    labels[marker] = 41;
    reassign_leftovers(s.cloud, *s.tree, unit_params(0.2f), s.assignment(), &labels);

    EXPECT_EQ(labels[on_a1], static_cast<std::int32_t>(a));
    EXPECT_EQ(labels[on_a2], static_cast<std::int32_t>(a));
    EXPECT_EQ(labels[on_b], static_cast<std::int32_t>(b));
    // The two points still left are separate components with fresh labels
    // 42 and 43, and stay leftovers outside point_region.
    EXPECT_EQ(s.leftovers.size(), 2u);
    EXPECT_TRUE(s.leftovers.contains(off));
    EXPECT_TRUE(s.leftovers.contains(lone));
    EXPECT_EQ(s.point_region.find(off), nullptr);
    EXPECT_NE(labels[off], labels[lone]);
    EXPECT_GE(std::min(labels[off], labels[lone]), 42);
    EXPECT_LE(std::max(labels[off], labels[lone]), 43);
}

TEST(ReassignLeftovers, WithoutLabelsOrRegions) {
    Scene s;
    const std::size_t p0 = s.add(0, 0, 0), p1 = s.add(0.5f, 0, 0), p2 = s.add(10, 0, 0);
    for (std::size_t q : {p0, p1, p2}) s.leftovers.insert(q);
    s.build();
    const FloodsegParams p = unit_params(2.0f);

    // No regions, no labels (the chunk worker's call): nothing changes.
    reassign_leftovers(s.cloud, *s.tree, p, s.assignment(), nullptr);
    EXPECT_EQ(s.leftovers.size(), 3u);

    // No regions, labels given: components numbered from 0, whatever
    // the labels held before; the sets stay as they were.
    std::vector<std::int32_t> labels = {7, 7, 9};
    reassign_leftovers(s.cloud, *s.tree, p, s.assignment(), &labels);
    EXPECT_EQ(labels[p0], labels[p1]);
    EXPECT_NE(labels[p0], labels[p2]);
    EXPECT_EQ(std::min(labels[p0], labels[p2]), 0);
    EXPECT_EQ(std::max(labels[p0], labels[p2]), 1);
    EXPECT_EQ(s.leftovers.size(), 3u);
    EXPECT_TRUE(s.point_region.empty());

    // An empty leftover set changes nothing.
    IndexSet none;
    std::vector<std::int32_t> untouched = {5, 5, 5};
    reassign_leftovers(s.cloud, *s.tree, p, RegionAssignment{s.point_region, none, s.regions}, &untouched);
    EXPECT_EQ(untouched, (std::vector<std::int32_t>{5, 5, 5}));
}

TEST(AttachChunkLeftovers, IndexesRegionsAndLeavesEverythingWithoutRegions) {
    Scene s;
    const std::size_t q0 = s.add(0, 0, 0), q1 = s.add(0.5f, 0, 0);
    s.leftovers.insert(q0);
    s.leftovers.insert(q1);
    s.build();
    std::vector<Region> no_regions;
    IndexMap<std::uint64_t> map = attach_chunk_leftovers(s.cloud, *s.tree, unit_params(2.0f), no_regions, s.leftovers);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(s.leftovers.size(), 2u);
}

// A region on z = 0 and three chained leftovers above its edge at heights
// h0, h1, h2 (epsilon 1, limit epsilon * epsilon_multiplier).
struct AttachCase {
    std::size_t tau;
    float multiplier;
    float h[3];
    bool joined[3];
};

class AttachChunk : public ::testing::TestWithParam<AttachCase> {};

TEST_P(AttachChunk, GroupsByMeanPointsStrictly) {
    const AttachCase& c = GetParam();
    Scene s;
    std::vector<std::size_t> floor = floor_patch(s);
    const std::size_t extra = s.add(5.0f, 5.0f, 0.0f);  // a member far away
    floor.push_back(extra);
    const std::size_t group[] = {s.add(0.5f, 0.0f, c.h[0]), s.add(0.9f, 0.0f, c.h[1]),
                                 s.add(1.3f, 0.0f, c.h[2])};
    for (std::size_t q : group) s.leftovers.insert(q);
    s.build();
    std::vector<Region> regions(1);
    regions[0].centroid = Point3f{0, 0, 0};
    regions[0].normal = Point3f{0, 0, 1};
    for (std::size_t m : floor) regions[0].members.insert(m);

    FloodsegParams p = unit_params(c.multiplier);
    p.tau = c.tau;
    IndexMap<std::uint64_t> map = attach_chunk_leftovers(s.cloud, *s.tree, p, regions, s.leftovers);
    EXPECT_NE(map.find(extra), nullptr);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(map.find(group[k]) != nullptr, c.joined[k]) << "point " << k;
        EXPECT_EQ(s.leftovers.contains(group[k]), !c.joined[k]) << "point " << k;
        EXPECT_EQ(regions[0].members.contains(group[k]), c.joined[k]) << "point " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachChunk,
    ::testing::Values(
        // Group of 3 < tau 5: mean 0.1833 <= 0.2 joins as a whole, the 0.4 point included.
        AttachCase{5, 0.2f, {0.05f, 0.1f, 0.4f}, {true, true, true}},
        // Same points with tau 3: the group pass skips it; point by point the
        // 0.4 point stays.
        AttachCase{3, 0.2f, {0.05f, 0.1f, 0.4f}, {true, true, false}},
        // Mean exactly at the limit 0.25: the group joins...
        AttachCase{4, 0.25f, {0.25f, 0.25f, 0.25f}, {true, true, true}},
        // ...but a point exactly at the limit does not.
        AttachCase{3, 0.25f, {0.25f, 0.25f, 0.25f}, {false, false, false}},
        // Mean beyond the limit: the group stays, and no point is within it.
        AttachCase{5, 0.2f, {0.3f, 0.3f, 0.3f}, {false, false, false}}));
