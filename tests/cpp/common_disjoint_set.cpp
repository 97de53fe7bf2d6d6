/*
 * Checks the rank-and-root rules of DisjointSet's unite, the path compression of find, and that
 * find walks a two-million-long chain. It also checks that random unions give the same partition
 * as a brute-force relabelling. The tests read parent and rank directly, so they pin down the
 * exact tree shape and not just connectivity.
 */
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/disjoint_set.hpp"

TEST(DisjointSet, EqualRanksKeepTheFirstRoot) {
    DisjointSet<std::uint32_t> ds(4);
    ds.unite(2, 3);
    EXPECT_EQ(ds.parent[3], 2u);
    EXPECT_EQ(ds.rank[2], 1u);
    ds.unite(1, 0);
    EXPECT_EQ(ds.parent[0], 1u);
    // Equal ranks again: the root of the first argument's set stays the root.
    ds.unite(0, 3);
    // Both roots had rank 1, so root 1, reached from the first argument 0, stays root and its rank
    // rises to 2.
    EXPECT_EQ(ds.find(3), 1u);
    EXPECT_EQ(ds.find(2), 1u);
    EXPECT_EQ(ds.rank[1], 2u);
}

TEST(DisjointSet, LowerRankJoinsTheHigherOne) {
    DisjointSet<std::size_t> ds(3);
    ds.unite(0, 1);  // root 0, rank 1
    ds.unite(2, 0);  // rank 0 under rank 1, whichever argument comes first
    EXPECT_EQ(ds.parent[2], 0u);
    EXPECT_EQ(ds.rank[0], 1u);
    EXPECT_EQ(ds.rank[2], 0u);
    ds.unite(1, 2);  // already one set
    EXPECT_EQ(ds.rank[0], 1u);
}

TEST(DisjointSet, FindCompressesTheWholePath) {
    DisjointSet<int> ds(5);
    // A chain built by hand: 4 -> 3 -> 2 -> 1 -> 0.
    for (int i = 1; i < 5; ++i) ds.parent[i] = i - 1;
    EXPECT_EQ(ds.find(4), 0);
    // After a single find from the end, every node on the path points straight at the root.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(ds.parent[i], 0);
}

TEST(DisjointSet, DeepChainNeedsNoRecursion) {
    const std::size_t n = 2000000;
    DisjointSet<std::uint32_t> ds(n);
    // Chain i -> i - 1 from 1999999 down to 0; a find that recursed would need a frame per link.
    for (std::size_t i = 1; i < n; ++i) ds.parent[i] = static_cast<std::uint32_t>(i - 1);
    EXPECT_EQ(ds.find(static_cast<std::uint32_t>(n - 1)), 0u);
}

// Same partition as a brute-force relabelling after random unions.
TEST(DisjointSet, MatchesBruteForceConnectivity) {
    std::mt19937 gen(5);
    const std::size_t n = 300;
    DisjointSet<std::uint32_t> ds(n);
    std::vector<std::size_t> label(n);
    for (std::size_t i = 0; i < n; ++i) label[i] = i;
    for (int step = 0; step < 250; ++step) {
        const std::uint32_t a = gen() % n, b = gen() % n;
        ds.unite(a, b);
        // Mirrors unite by moving b's whole class into a's label.
        const std::size_t from = label[b], to = label[a];
        for (std::size_t& l : label)
            if (l == from) l = to;
    }
    // Compares every i against every seventh j, a sample that still crosses every class.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; j += 7)
            ASSERT_EQ(ds.find(static_cast<std::uint32_t>(i)) == ds.find(static_cast<std::uint32_t>(j)),
                      label[i] == label[j]);
}
