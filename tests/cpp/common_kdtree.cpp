/*
 * Tests the kd-tree build and its searches. radius_neighbors is checked against a brute-force scan
 * that uses the same strict squared-distance test, and knn_neighbors on empty and non-finite
 * clouds. Searches must also end under odd approximation factors. The tree from build_kdtree is
 * compared with a nanoflann tree built over the finite points alone. build_kdtree stores the
 * finite points in leaf order in tree_pts, and tree_rows maps each slot back to a row of pts, so
 * results come back as rows of the full cloud.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/point_cloud.hpp"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The sum is formed as (x + y) + z so that the reported distances can be compared exactly, as at
// the end of the non-finite test.
float sq_dist(const Point3f& a, const Point3f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return (dx * dx + dy * dy) + dz * dz;
}

// radius_value is a squared radius and the test is strict. A non-finite point gives a NaN or
// infinite distance and never passes; with B = 3e38, B * B overflows to infinity, so it is left
// out as well.
std::set<std::size_t> brute_force(const std::vector<Point3f>& pts, const Point3f& q, float radius_value) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (sq_dist(pts[i], q) < radius_value) out.insert(i);
    return out;
}

std::set<std::size_t> rows_of(const std::vector<RadiusItem>& items) {
    std::set<std::size_t> out;
    for (const RadiusItem& it : items) out.insert(it.first);
    return out;
}

// Every point as query, exact search, against brute force; also checks the
// reported squared distances.
void expect_matches_brute_force(PointCloud& cloud, float radius_value) {
    auto tree = build_kdtree(cloud);
    for (const Point3f& q : cloud.pts) {
        const auto items = radius_neighbors(*tree, q, radius_value, 0.0f, false);
        ASSERT_EQ(rows_of(items), brute_force(cloud.pts, q, radius_value));
        // The set drops repeats, so comparing sizes catches a row reported twice.
        ASSERT_EQ(items.size(), rows_of(items).size());
        for (const RadiusItem& it : items) ASSERT_FLOAT_EQ(it.second, sq_dist(cloud.pts[it.first], q));
    }
}

}  // namespace

TEST(RadiusNeighbors, MatchesBruteForceOnRandomClouds) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // 11 points is just over the leaf size of 10 used by the reference build below.
    for (std::size_t n : {1u, 5u, 11u, 400u}) {
        PointCloud cloud;
        for (std::size_t i = 0; i < n; ++i) cloud.pts.push_back({u(gen), u(gen), u(gen) * 0.1f});
        expect_matches_brute_force(cloud, 0.05f);
    }
}

TEST(RadiusNeighbors, StrictRadiusAndSelfIncluded) {
    PointCloud cloud;
    cloud.pts = {{0, 0, 0}, {0.9f, 0, 0}, {1.0f, 0, 0}, {0, 2.0f, 0}};
    auto tree = build_kdtree(cloud);
    // Radius value 1.0 against squared distances: 0.81 is in, exactly 1.0 is out.
    auto items = radius_neighbors(*tree, cloud.pts[0], 1.0f, 0.0f, true);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].first, 0u);
    EXPECT_EQ(items[0].second, 0.0f);
    EXPECT_EQ(items[1].first, 1u);
    // Sorted results ascend by squared distance.
    items = radius_neighbors(*tree, Point3f{0.5f, 0.5f, 0}, 10.0f, 0.0f, true);
    for (std::size_t k = 1; k < items.size(); ++k) EXPECT_LE(items[k - 1].second, items[k].second);
    // Radius value 10 covers all four points: the farthest, (0,2,0), lies at 0.25 + 2.25 = 2.5
    // from (0.5,0.5,0).
    EXPECT_EQ(items.size(), 4u);
}

TEST(RadiusNeighbors, EmptyCloudGivesNothing) {
    PointCloud cloud;
    auto tree = build_kdtree(cloud);
    EXPECT_TRUE(radius_neighbors(*tree, Point3f{0, 0, 0}, 1.0f, 0.0f, false).empty());
    std::size_t row = 0;
    float d = 0;
    // knn_neighbors returns how many neighbours it filled, 0 on an empty tree.
    EXPECT_EQ(knn_neighbors(*tree, Point3f{0, 0, 0}, 1, &row, &d), 0u);
}

// A 40-point cloud on which a tree built over the raw points recursed without
// end (a NaN split value sent every point of a subtree to one side). The tree
// now holds the finite points only, and non-finite points are never found.
TEST(RadiusNeighbors, NonFinitePointsNeverHangOrAppear) {
    const float B = 3e38f;
    PointCloud cloud;
    cloud.pts = {{1, 1, 0},    {kNaN, 1, 0}, {kNaN, 1, 1}, {0, 0, 0},     {0, 1, 1},     {1, 0, 0},  {1, 0, 1},
                 {1, 0, 0},    {0, 1, kInf}, {kNaN, 0, 1}, {0, 0, 1},     {1, 0, 1},     {1, 0, 1},  {0, B, 0},
                 {0, 1, 1},    {0, -kInf, 0}, {0, 1, 0},   {1, 1, 1},     {0, -kInf, 1}, {0, 0, B},  {-kInf, 0, 1},
                 {0, 0, 1},    {1, 1, 1},    {1, kNaN, 0}, {0, 0, 0},     {0, 0, 0},     {1, B, 1},  {B, 0, 0},
                 {0, -B, B},   {0, 1, 1},    {1, 0, 1},    {B, 1, 1},     {1, 1, 1},     {0, kInf, 1}, {-kInf, 0, 1},
                 {0, 0, 1},    {0, 1, 0},    {0, 0, 0},    {0, 1, -B},    {1, 1, 0}};
    expect_matches_brute_force(cloud, 1.5f);
    auto tree = build_kdtree(cloud);
    // Non-finite rows were dropped, so the tree was built over a compacted copy.
    EXPECT_TRUE(cloud.tree_compacted);
    // pts[1] has a NaN coordinate, so as a query it matches nothing.
    EXPECT_TRUE(radius_neighbors(*tree, cloud.pts[1], 1.5f, 0.0f, false).empty());
    EXPECT_TRUE(radius_neighbors(*tree, Point3f{kInf, kInf, kInf}, 1e30f, 0.0f, false).empty());

    // Nearest neighbours come back as rows of the full cloud.
    std::size_t rows[3];
    float d[3];
    ASSERT_EQ(knn_neighbors(*tree, Point3f{0, 0, 0.1f}, 3, rows, d), 3u);
    for (std::size_t r : rows) EXPECT_TRUE(is_finite_point(cloud.pts[r]));
    // Exact equality holds only if the search sums the squared distance in the same order as
    // sq_dist.
    EXPECT_EQ(d[0], sq_dist(cloud.pts[rows[0]], Point3f{0, 0, 0.1f}));
}

TEST(RadiusNeighbors, RandomCloudsWithNonFiniteCoordinates) {
    std::mt19937 gen(9);
    const float specials[] = {kNaN, kInf, -kInf, 3e38f, -3e38f};
    for (int trial = 0; trial < 200; ++trial) {
        PointCloud cloud;
        // Between 11 and 50 points.
        const std::size_t n = 11 + gen() % 40;
        for (std::size_t i = 0; i < n; ++i) {
            float c[3];
            // About a quarter of the coordinates are special and the rest are 0 or 1, so finite
            // squared distances are whole numbers 0 to 3. With radius value 1.5, distances 0 and 1
            // are in and 2 is out.
            for (float& v : c) v = gen() % 4 == 0 ? specials[gen() % 5] : static_cast<float>(gen() % 2);
            cloud.pts.push_back({c[0], c[1], c[2]});
        }
        expect_matches_brute_force(cloud, 1.5f);
    }
}

// An approximation factor that is NaN, negative or infinite still ends.
TEST(RadiusNeighbors, OddApproximationFactorsTerminate) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    PointCloud cloud;
    for (int i = 0; i < 500; ++i) cloud.pts.push_back({u(gen), u(gen), 0.0f});
    auto tree = build_kdtree(cloud);
    for (float eps : {kNaN, -5.0f, kInf, 1e30f}) {
        const auto items = radius_neighbors(*tree, cloud.pts[7], 0.01f, eps, false);
        const auto exact = brute_force(cloud.pts, cloud.pts[7], 0.01f);
        // Only checks that no wrong row appears, since an approximate search may leave true
        // neighbours out.
        for (const RadiusItem& it : items) EXPECT_TRUE(exact.count(it.first));
    }
}

namespace {

using TreeNode = PointCloudKDTree::Node;

bool bits_equal(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Same shape, split axes and values (bit for bit), leaf ranges, and the same
// point in every leaf slot: ours holds it at the slot, the reference tree
// names it through its index array.
void expect_same_tree(const TreeNode* got, const TreeNode* want, const PointCloud& ours,
                      const PointCloudKDTree& reference) {
    // A node counts as a leaf when it has neither child, and both trees must agree on that.
    const bool leaf = got->child1 == nullptr && got->child2 == nullptr;
    ASSERT_EQ(leaf, want->child1 == nullptr && want->child2 == nullptr);
    if (leaf) {
        ASSERT_EQ(got->node_type.lr.left, want->node_type.lr.left);
        ASSERT_EQ(got->node_type.lr.right, want->node_type.lr.right);
        for (std::size_t k = got->node_type.lr.left; k < got->node_type.lr.right; ++k) {
            const Point3f& a = ours.tree_pts[k];
            // The reference names its slot's point through vAcc, while ours holds the point at the
            // slot itself.
            const Point3f& b = reference.dataset.tree_pts[reference.vAcc[k]];
            ASSERT_EQ(std::memcmp(&a, &b, sizeof(Point3f)), 0) << "slot " << k;
        }
        return;
    }
    ASSERT_EQ(got->node_type.sub.divfeat, want->node_type.sub.divfeat);
    // Split bounds are compared as bits, so -0 against +0, or two different NaNs, counts as a
    // difference.
    ASSERT_TRUE(bits_equal(got->node_type.sub.divlow, want->node_type.sub.divlow));
    ASSERT_TRUE(bits_equal(got->node_type.sub.divhigh, want->node_type.sub.divhigh));
    expect_same_tree(got->child1, want->child1, ours, reference);
    expect_same_tree(got->child2, want->child2, ours, reference);
}

}  // namespace

TEST(BuildKdtree, SameTreeAsTheLibraryBuild) {
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    struct Case {
        const char* name;
        std::vector<Point3f> pts;
    };
    std::vector<Case> cases;
    cases.push_back({"one point", {{0.5f, 0.5f, 0.5f}}});
    {
        std::vector<Point3f> pts;
        for (int i = 0; i < 11; ++i) pts.push_back({float(i % 3), 0.0f, float(i)});
        cases.push_back({"just over one leaf", pts});
    }
    {
        std::vector<Point3f> pts;
        for (int i = 0; i < 5000; ++i) pts.push_back({u(gen), u(gen), 0.01f * u(gen)});
        cases.push_back({"random slab", pts});
    }
    {
        // Coordinates on a coarse lattice tie with split values; signed zeros
        // decide which extreme the comparisons keep.
        std::vector<Point3f> pts;
        for (int i = 0; i < 3000; ++i) {
            const float x = float(i % 7) * 0.5f, y = float(i % 5);
            // Odd i put -0.0 on x, and i not divisible by 3 puts -0.0 on z, mixing both zero signs
            // on two axes.
            pts.push_back({i % 2 ? -0.0f : x, y, i % 3 ? 0.0f : -0.0f});
        }
        cases.push_back({"lattice with signed zeros", pts});
    }
    cases.push_back({"all points equal", std::vector<Point3f>(500, Point3f{1.0f, 2.0f, 3.0f})});
    {
        // Partitions of many blocks: few distinct values on the widest axis,
        // and input in descending order.
        std::vector<Point3f> pts;
        // x takes only 0, 4 and 8 and is the widest axis, so partitions hold long runs of equal
        // values.
        for (int i = 0; i < 20000; ++i) pts.push_back({float(i % 3) * 4.0f, u(gen), 0.1f * u(gen)});
        cases.push_back({"three values on the widest axis", pts});
        std::vector<Point3f> falling;
        for (int i = 0; i < 5000; ++i) falling.push_back({float(5000 - i) * 0.01f, float(i % 10) * 0.01f, 0.0f});
        cases.push_back({"descending rows", falling});
    }
    {
        std::vector<Point3f> pts;
        for (int i = 0; i < 2000; ++i) {
            pts.push_back({u(gen), u(gen), u(gen)});
            if (i % 4 == 0) pts.push_back(pts.back());
            if (i % 50 == 0) pts.push_back({kNaN, 0.0f, kInf});
        }
        cases.push_back({"duplicates and non-finite rows", pts});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud ours;
        ours.pts = c.pts;
        auto tree = build_kdtree(ours);
        PointCloud plain;
        for (const Point3f& p : c.pts)
            if (is_finite_point(p)) plain.tree_pts.push_back(p);
        // The reference sees the finite points in input order with leaf size 10, matching what
        // ours compacts before building.
        PointCloudKDTree reference(3, plain, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        for (int d = 0; d < 3; ++d) {
            EXPECT_TRUE(bits_equal(tree->root_bbox[d].low, reference.root_bbox[d].low));
            EXPECT_TRUE(bits_equal(tree->root_bbox[d].high, reference.root_bbox[d].high));
        }
        expect_same_tree(tree->root_node, reference.root_node, ours, reference);
        for (std::size_t k = 0; k < ours.tree_pts.size(); ++k) {
            // Ours stores points in slot order, so its index array must be the identity.
            EXPECT_EQ(tree->vAcc[k], k);
            // tree_rows must lead each slot back to a bit-identical row of the full cloud.
            ASSERT_EQ(std::memcmp(&ours.tree_pts[k], &ours.pts[ours.tree_rows[k]], sizeof(Point3f)), 0);
        }
    }
}
