// The component search that skips exhausted subtrees must give the members
// and discovery order of a breadth-first search over plain radius queries,
// also when one prepared search serves many member sets.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "flatvote/connectivity.hpp"

using namespace flatvote;

namespace {

// Breadth-first search from each member in turn over exact unsorted radius
// queries; the largest component, first found on ties.
std::vector<std::uint64_t> reference_component(const PointCloudKDTree& tree, const std::vector<std::uint64_t>& members,
                                               float radius_value) {
    const std::vector<Point3f>& pts = tree.dataset.pts;
    std::vector<int> state(pts.size(), 0);
    for (std::uint64_t q : members) state[q] = 1;
    std::vector<std::uint64_t> largest, component;
    std::vector<RadiusItem> items;
    for (std::uint64_t seed : members) {
        if (state[seed] == 2) continue;
        component = {seed};
        state[seed] = 2;
        for (std::size_t head = 0; head < component.size(); ++head) {
            radius_neighbors_into(tree, pts[component[head]], radius_value, 0.0f, false, items);
            for (const RadiusItem& item : items) {
                if (state[item.first] != 1) continue;
                state[item.first] = 2;
                component.push_back(item.first);
            }
        }
        if (component.size() > largest.size()) largest = component;
    }
    return largest;
}

// Blobs and strands with duplicates and non-finite rows.
std::vector<Point3f> blobs(std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<Point3f> pts;
    for (int i = 0; i < 3000; ++i) {
        const float c = static_cast<float>(i % 5);
        pts.push_back({c * 0.6f + 0.15f * g(gen), 0.15f * g(gen), 0.02f * g(gen)});
        if (i % 6 == 0) pts.push_back(pts.back());
        if (i % 150 == 0) pts.push_back({std::numeric_limits<float>::infinity(), 0.0f, 0.0f});
    }
    return pts;
}

}  // namespace

class ComponentRadius : public ::testing::TestWithParam<float> {};

TEST_P(ComponentRadius, MatchesBreadthFirstRadiusQueries) {
    const float radius_value = GetParam();
    PointCloud cloud;
    cloud.pts = blobs(9);
    const auto tree = build_kdtree(cloud);
    ComponentSearch search(*tree);  // one instance for every member set below
    std::mt19937 gen(3);
    for (int round = 0; round < 6; ++round) {
        std::vector<std::uint64_t> members;
        const std::uint32_t keep = 2 + static_cast<std::uint32_t>(round);  // of 8
        for (std::uint64_t r = 0; r < cloud.pts.size(); ++r)
            if (gen() % 8 < keep) members.push_back(r);
        const std::vector<std::uint64_t> want = reference_component(*tree, members, radius_value);
        EXPECT_EQ(search.largest(members, radius_value), want) << "round " << round;
        EXPECT_EQ(largest_connected_component(*tree, members, radius_value), want) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(RadiusValues, ComponentRadius, ::testing::Values(0.0f, 1e-4f, 0.0025f, 0.02f, 1.0f));

// A non-finite member is kept out of the tree: alone, it forms a component of
// one, and it never joins another.
TEST(ComponentSearch, NonFiniteMembersStandAlone) {
    PointCloud cloud;
    cloud.pts = {{std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.01f, 0.0f, 0.0f}};
    const auto tree = build_kdtree(cloud);
    ComponentSearch search(*tree);
    EXPECT_EQ(search.largest({0}, 1.0f), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(search.largest({0, 1, 2}, 1.0f), (std::vector<std::uint64_t>{1, 2}));
}
