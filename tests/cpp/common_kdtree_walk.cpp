// The shared tree walk must see the radius query's points in the query's
// order, also when subtrees are left out or the walk stops early, and the
// column scatter sum must equal Eigen's product for either table type the
// modules use.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "common/scatter_product.hpp"

#include "cache_sizes.hpp"
#include "cloud_fixtures.hpp"

namespace {

using test_clouds::awkward_cloud;

// Positions [first, last) that a subtree's leaves cover.
std::pair<std::size_t, std::size_t> subtree_span(const KdTreeNode* node) {
    const KdTreeNode* lo = node;
    while (!is_leaf_node(lo)) lo = lo->child1;
    const KdTreeNode* hi = node;
    while (!is_leaf_node(hi)) hi = hi->child2;
    return {lo->node_type.lr.left, hi->node_type.lr.right};
}

// The flat copy's own record of it.
const FlatKdTree* current_flat = nullptr;
std::pair<std::size_t, std::size_t> subtree_span(std::uint32_t node) {
    return {current_flat->first(node), current_flat->last(node)};
}

// Lists the positions inside the radius; optionally leaves out every subtree
// picked by `skip_rule` and stops after `leaf_budget` leaves. `Ref` is how the
// walk names nodes: a tree node pointer or a flat copy's index.
template <class Ref>
struct Lister {
    const PointCloud* data;
    float q[3];
    float radius;
    std::uint32_t skip_rule = 0;  // 0: never; else skip nodes whose span start % rule == 1
    std::size_t leaf_budget = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> seen;
    std::vector<std::pair<std::size_t, std::size_t>> skipped;

    bool skip(Ref node) {
        if (skip_rule == 0) return false;
        const auto span = subtree_span(node);
        if (span.first % skip_rule != 1) return false;
        skipped.push_back(span);
        return true;
    }
    bool leaf(std::size_t left, std::size_t right) {
        for (std::size_t i = left; i < right; ++i)
            if (tree_sq_distance(*data, i, q) < radius) seen.push_back(i);
        return --leaf_budget != 0;
    }
};

struct WalkFixture {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
    std::vector<Point3f> queries;

    WalkFixture() {
        cloud.pts = awkward_cloud(11, 1200);
        tree = build_kdtree(cloud);
        for (std::size_t i = 0; i < cloud.pts.size(); i += 3)
            if (is_finite_point(cloud.pts[i])) queries.push_back(cloud.pts[i]);
        queries.push_back({-10.0f, 0.0f, 0.0f});
        queries.push_back({1.5f, 4.0f, -2.0f});
    }

    // Tree positions of the plain radius query's results, in its order.
    std::vector<std::size_t> query_positions(const Point3f& q, float radius_value) const {
        std::vector<RadiusItem> items;
        radius_neighbors_into(*tree, q, radius_value, 0.0f, false, items);
        std::vector<std::size_t> row_to_pos(cloud.pts.size(), 0);
        for (std::size_t k = 0; k < cloud.tree_rows.size(); ++k) row_to_pos[cloud.tree_rows[k]] = k;
        std::vector<std::size_t> out;
        for (const RadiusItem& item : items) out.push_back(row_to_pos[item.first]);
        return out;
    }

    template <class Ref>
    Lister<Ref> lister(const Point3f& q, float radius_value) const {
        Lister<Ref> l;
        l.data = &cloud;
        l.q[0] = q.x;
        l.q[1] = q.y;
        l.q[2] = q.z;
        l.radius = radius_value;
        return l;
    }
};

}  // namespace

class WalkRadius : public ::testing::TestWithParam<float> {};

// Over the tree itself and over its flat copy.
TEST_P(WalkRadius, SeesTheQueryResultsInOrder) {
    const WalkFixture f;
    const FlatKdTree flat(*f.tree);
    const float radius_value = GetParam();
    for (const Point3f& q : f.queries) {
        const std::vector<std::size_t> want = f.query_positions(q, radius_value);
        auto on_tree = f.lister<const KdTreeNode*>(q, radius_value);
        walk_radius_leaves(*f.tree, on_tree.q, radius_value, on_tree);
        ASSERT_EQ(on_tree.seen, want);
        auto on_flat = f.lister<std::uint32_t>(q, radius_value);
        walk_radius_leaves(flat, on_flat.q, radius_value, on_flat);
        ASSERT_EQ(on_flat.seen, want);
    }
}

template <class Ref, class Tree>
void check_skips_and_stops(const WalkFixture& f, const Tree& tree, float radius_value) {
    for (const Point3f& q : f.queries) {
        const std::vector<std::size_t> all = f.query_positions(q, radius_value);

        auto skipping = f.lister<Ref>(q, radius_value);
        skipping.skip_rule = 3;
        walk_radius_leaves(tree, skipping.q, radius_value, skipping);
        std::vector<std::size_t> kept;
        for (std::size_t pos : all) {
            bool inside = false;
            for (const auto& span : skipping.skipped) inside = inside || (pos >= span.first && pos < span.second);
            if (!inside) kept.push_back(pos);
        }
        ASSERT_EQ(skipping.seen, kept);

        auto stopping = f.lister<Ref>(q, radius_value);
        stopping.leaf_budget = 2;
        walk_radius_leaves(tree, stopping.q, radius_value, stopping);
        ASSERT_LE(stopping.seen.size(), all.size());
        ASSERT_TRUE(std::equal(stopping.seen.begin(), stopping.seen.end(), all.begin()));
    }
}

// Leaving subtrees out drops exactly their points and keeps the order of the
// rest; stopping early gives a prefix.
TEST_P(WalkRadius, SkipsAndStopsKeepTheOrder) {
    const WalkFixture f;
    const FlatKdTree flat(*f.tree);
    current_flat = &flat;
    check_skips_and_stops<const KdTreeNode*>(f, *f.tree, GetParam());
    check_skips_and_stops<std::uint32_t>(f, flat, GetParam());
    current_flat = nullptr;
}

// Every flat node's span is the union of its children's, down to the leaves,
// and the root covers every position.
TEST(FlatKdTree, SpansTileThePositions) {
    const WalkFixture f;
    const FlatKdTree flat(*f.tree);
    ASSERT_GT(flat.size(), 1u);
    EXPECT_EQ(flat.first(0), 0u);
    EXPECT_EQ(flat.last(0), f.cloud.tree_pts.size());
    for (std::uint32_t i = 0; i < flat.size(); ++i) {
        if (flat.node(i).axis == 3) continue;
        const std::uint32_t second = flat.node(i).child2;
        EXPECT_EQ(flat.first(i), flat.first(i + 1));
        EXPECT_EQ(flat.last(i + 1), flat.first(second));
        EXPECT_EQ(flat.last(i), flat.last(second));
    }
}

INSTANTIATE_TEST_SUITE_P(RadiusValues, WalkRadius, ::testing::Values(0.0f, 0.01f, 0.25f, 400.0f));

TEST(WalkRadius, EmptyTreeVisitsNothing) {
    PointCloud cloud;
    cloud.pts = {{std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}};
    const auto tree = build_kdtree(cloud);
    Lister<const KdTreeNode*> l;
    l.data = &cloud;
    l.q[0] = l.q[1] = l.q[2] = 0.0f;
    l.radius = 1.0f;
    walk_radius_leaves(*tree, l.q, 1.0f, l);
    EXPECT_TRUE(l.seen.empty());
    const FlatKdTree flat(*tree);
    EXPECT_EQ(flat.size(), 0u);
    Lister<std::uint32_t> lf;
    lf.data = &cloud;
    lf.q[0] = lf.q[1] = lf.q[2] = 0.0f;
    lf.radius = 1.0f;
    walk_radius_leaves(flat, lf.q, 1.0f, lf);
    EXPECT_TRUE(lf.seen.empty());
}

class ColumnScatter : public ::testing::TestWithParam<std::size_t> {};

// Both the fully dynamic table and the k x 3 one: lengths on both sides of
// Eigen's switch to the blocked product and of its block boundaries.
TEST_P(ColumnScatter, MatchesEigenProductOfEitherTable) {
    const std::size_t k = GetParam();
    // Eigen's product, at the cache sizes whose blocking the sums follow.
    cache_sizes::use(cache_sizes::kEigenDefaults);
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        std::mt19937 gen(seed * 104729u + static_cast<std::uint32_t>(k));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> cols[3];
        Eigen::MatrixXf dyn(static_cast<Eigen::Index>(k), 3);
        Eigen::Matrix<float, Eigen::Dynamic, 3> tall(static_cast<Eigen::Index>(k), 3);
        for (std::size_t j = 0; j < k; ++j) {
            const float scale = std::ldexp(1.0f, static_cast<int>(gen() % 20) - 10);
            for (int c = 0; c < 3; ++c) {
                const float v = u(gen) * scale * (c == 2 ? 1e-3f : 1.0f);
                cols[c].push_back(v);
                dyn(static_cast<Eigen::Index>(j), c) = v;
                tall(static_cast<Eigen::Index>(j), c) = v;
            }
        }
        const Eigen::Matrix3f got = column_scatter_product(cols[0].data(), cols[1].data(), cols[2].data(), k);
        const Eigen::Matrix3f want_dyn = dyn.transpose() * dyn;
        const Eigen::Matrix3f want_tall = tall.transpose() * tall;
        EXPECT_EQ(std::memcmp(got.data(), want_dyn.data(), sizeof(float) * 9), 0) << "k=" << k;
        EXPECT_EQ(std::memcmp(got.data(), want_tall.data(), sizeof(float) * 9), 0) << "k=" << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ColumnScatter,
                         ::testing::Values(0, 1, 2, 5, 8, 13, 14, 15, 16, 48, 49, 504, 505, 1008, 1009, 9000));
