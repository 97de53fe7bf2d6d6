// A shared walk of several queries must give each query exactly what its own
// walk gives: the scatter of offset_scatter(collect_radius_offsets(...)) bit
// for bit, whatever the block structure of the product, and the same leaf
// pieces in the same order. Both lane sets (AVX2 where present, and the
// portable one) are checked.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/group_walk.hpp"
#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "common/scatter_product.hpp"

#include "cloud_fixtures.hpp"

namespace {

// Clustered points with duplicates and non-finite rows, and points on a
// coarse grid, so that many coordinates tie with split values.
std::vector<Point3f> tied_cloud(std::uint32_t seed, std::size_t n) {
    std::vector<Point3f> pts = test_clouds::awkward_cloud(seed, n, 101);
    for (std::size_t i = 0; i < n / 2; ++i)
        pts.push_back({0.05f * static_cast<float>(i % 17), 0.05f * static_cast<float>(i % 13), 0.0f});
    return pts;
}

using Fixture = test_clouds::TreeFixture;

// Queries in leaf order (as the modules send them), then scattered ones,
// points off the cloud and non-finite ones.
std::vector<Point3f> queries_for(const PointCloud& cloud) {
    std::vector<Point3f> q(cloud.tree_pts.begin(), cloud.tree_pts.begin() + 203);
    std::mt19937 gen(5);
    std::uniform_int_distribution<std::size_t> pick(0, cloud.tree_pts.size() - 1);
    for (int i = 0; i < 61; ++i) q.push_back(cloud.tree_pts[pick(gen)]);
    q.push_back({0.013f, -0.021f, 0.5f});
    q.push_back({std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f});
    q.push_back({0.0f, -std::numeric_limits<float>::infinity(), 0.0f});
    q.push_back({1e30f, 1e30f, 1e30f});
    return q;
}

class GroupWalkTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { group_walk_detail::portable_lanes_only() = GetParam(); }
    void TearDown() override { group_walk_detail::portable_lanes_only() = false; }
};

TEST_P(GroupWalkTest, ScattersEqualTheOneByOneSums) {
    Fixture f(tied_cloud(3, 3000));
    const std::vector<Point3f> queries = queries_for(f.cloud);
    // From neighbourhoods too short for the blocked product, through one
    // block, to many blocks.
    const std::size_t longest = group_walk_detail::longest_single_block();
    bool saw_short = false, saw_single = false, saw_blocked = false;
    for (float radius : {0.0004f, 0.004f, 0.02f, 0.15f, 2.0f}) {
        OffsetScatterBatch batch;
        OffsetColumns offsets;
        for (std::size_t begin = 0; begin < queries.size(); begin += 5) {
            // Groups of every size from 1 to 8.
            const std::size_t n = std::min<std::size_t>(1 + (begin / 5) % 8, queries.size() - begin);
            OffsetScatter got[OffsetScatterBatch::kMaxQueries];
            batch.run(*f.tree, &queries[begin], n, radius, got);
            for (std::size_t j = 0; j < n; ++j) {
                collect_radius_offsets(*f.tree, queries[begin + j], radius, offsets);
                const Eigen::Matrix3f want = offset_scatter(offsets);
                ASSERT_EQ(got[j].count, offsets.size()) << "radius " << radius << " query " << begin + j;
                EXPECT_EQ(std::memcmp(got[j].scatter.data(), want.data(), sizeof(float) * 9), 0)
                    << "radius " << radius << " query " << begin + j;
                saw_short = saw_short || offsets.size() + 6 < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
                saw_single = saw_single || (offsets.size() >= 20 && offsets.size() <= longest);
                saw_blocked = saw_blocked || offsets.size() > longest;
            }
        }
    }
    EXPECT_TRUE(saw_short && saw_single && saw_blocked);
}

TEST_P(GroupWalkTest, PiecesEqualTheOneByOneWalk) {
    Fixture f(tied_cloud(8, 2500));
    const std::vector<Point3f> queries = queries_for(f.cloud);
    for (float radius : {0.001f, 0.03f, 0.5f}) {
        PieceBatch batch;
        // Runs of every length up to a full batch, so that groups of eight
        // and a short last group both occur.
        std::size_t n = 0;
        for (std::size_t begin = 0; begin < queries.size(); begin += n) {
            n = std::min<std::size_t>(1 + (begin * 13) % PieceBatch::kMaxQueries, queries.size() - begin);
            batch.run(*f.tree, &queries[begin], n, radius);
            for (std::size_t j = 0; j < n; ++j) {
                const Point3f& q = queries[begin + j];
                std::vector<RadiusItem> items;
                radius_neighbors_into(*f.tree, q, radius, 0.0f, false, items);
                std::vector<std::size_t> listed;
                for (std::size_t e = 0; e < batch.count(j); ++e) {
                    const std::uint64_t piece = batch.pieces(j)[e];
                    const auto mask = static_cast<std::uint32_t>(piece);
                    ASSERT_NE(mask, 0u);
                    for (std::uint32_t m = mask; m != 0; m &= m - 1)
                        listed.push_back(f.cloud.tree_rows[(piece >> 32) + __builtin_ctz(m)]);
                }
                ASSERT_EQ(listed.size(), items.size()) << "radius " << radius << " query " << begin + j;
                for (std::size_t k = 0; k < items.size(); ++k) ASSERT_EQ(listed[k], items[k].first);
            }
        }
    }
}

// Leaving out subtrees whose positions are all blocked drops only blocked
// positions: the unblocked ones come in the order of the whole walk.
TEST_P(GroupWalkTest, SkippedSubtreesLoseOnlyWhatTheRuleRulesOut) {
    Fixture f(tied_cloud(21, 4000));
    const FlatKdTree flat(*f.tree);
    const std::vector<Point3f> queries = queries_for(f.cloud);
    // Blocked: a solid run of positions (whole subtrees fall in it) and a
    // scattering elsewhere.
    const std::size_t n_pos = f.cloud.tree_pts.size();
    std::vector<char> blocked(n_pos, 0);
    std::mt19937 gen(2);
    for (std::size_t k = 0; k < n_pos; ++k) blocked[k] = (k > n_pos / 4 && k < n_pos / 2) || gen() % 5 == 0;
    std::size_t skipped = 0;
    const auto rule = [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k)
            if (!blocked[k]) return false;
        ++skipped;
        return true;
    };
    const auto unblocked = [&](const std::uint64_t* pieces, std::size_t count) {
        std::vector<std::size_t> out;
        for (std::size_t e = 0; e < count; ++e)
            for (auto m = static_cast<std::uint32_t>(pieces[e]); m != 0; m &= m - 1) {
                const std::size_t pos = (pieces[e] >> 32) + __builtin_ctz(m);
                if (!blocked[pos]) out.push_back(pos);
            }
        return out;
    };
    for (float radius : {0.002f, 0.05f}) {
        PieceBatch whole, partial;
        for (std::size_t begin = 0; begin < queries.size(); begin += 16) {
            const std::size_t n = std::min<std::size_t>(16, queries.size() - begin);
            whole.run(*f.tree, &queries[begin], n, radius);
            partial.run_skipping(flat, &queries[begin], n, radius, rule);
            for (std::size_t j = 0; j < n; ++j) {
                ASSERT_LE(partial.count(j), whole.count(j));
                ASSERT_EQ(unblocked(partial.pieces(j), partial.count(j)), unblocked(whole.pieces(j), whole.count(j)))
                    << "radius " << radius << " query " << begin + j;
            }
        }
    }
    EXPECT_GT(skipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(LaneSets, GroupWalkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Portable" : "Widest";
                         });

TEST(GroupWalk, EmptyTreeGivesEmptyNeighbourhoods) {
    Fixture f({{std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}});
    const Point3f q[2] = {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    OffsetScatterBatch scatters;
    OffsetScatter out[2];
    scatters.run(*f.tree, q, 2, 1.0f, out);
    EXPECT_EQ(out[0].count, 0u);
    EXPECT_TRUE(out[1].scatter.isZero());
    PieceBatch pieces;
    pieces.run(*f.tree, q, 2, 1.0f);
    EXPECT_EQ(pieces.count(0) + pieces.count(1), 0u);
}

// A batch walks as many queries as it holds, up to the last one, and refuses
// one more with std::length_error before walking any, in every build.
TEST(GroupWalk, OffsetScatterBatchTakesUpToEightQueries) {
    Fixture f(tied_cloud(4, 600));
    const std::vector<Point3f> queries = queries_for(f.cloud);
    const float radius = 0.03f;
    constexpr std::size_t kMax = OffsetScatterBatch::kMaxQueries;
    ASSERT_EQ(kMax, 8u);
    for (const std::size_t n : {kMax - 1, kMax, kMax + 1}) {
        OffsetScatterBatch batch;
        std::vector<OffsetScatter> out(n);
        if (n > kMax) {
            EXPECT_THROW(batch.run(*f.tree, queries.data(), n, radius, out.data()), std::length_error);
            continue;
        }
        batch.run(*f.tree, queries.data(), n, radius, out.data());
        OffsetColumns offsets;
        collect_radius_offsets(*f.tree, queries[n - 1], radius, offsets);
        ASSERT_GT(offsets.size(), 0u);
        EXPECT_EQ(out[n - 1].count, offsets.size()) << n << " queries";
    }
}

TEST(GroupWalk, PieceBatchTakesUpToSixtyFourQueries) {
    Fixture f(tied_cloud(4, 600));
    const FlatKdTree flat(*f.tree);
    const std::vector<Point3f> queries = queries_for(f.cloud);
    const float radius = 0.03f;
    const auto skip_none = [](std::size_t, std::size_t) { return false; };
    const auto listed = [](const PieceBatch& batch, std::size_t j) {
        std::size_t count = 0;
        for (std::size_t e = 0; e < batch.count(j); ++e)
            count += static_cast<std::size_t>(__builtin_popcount(static_cast<std::uint32_t>(batch.pieces(j)[e])));
        return count;
    };
    constexpr std::size_t kMax = PieceBatch::kMaxQueries;
    ASSERT_EQ(kMax, 64u);
    for (const std::size_t n : {kMax - 1, kMax, kMax + 1}) {
        PieceBatch batch;
        if (n > kMax) {
            EXPECT_THROW(batch.run(*f.tree, queries.data(), n, radius), std::length_error);
            EXPECT_THROW(batch.run_skipping(flat, queries.data(), n, radius, skip_none), std::length_error);
            continue;
        }
        std::vector<RadiusItem> items;
        radius_neighbors_into(*f.tree, queries[n - 1], radius, 0.0f, false, items);
        ASSERT_GT(items.size(), 0u);
        batch.run(*f.tree, queries.data(), n, radius);
        EXPECT_EQ(listed(batch, n - 1), items.size()) << n << " queries";
        batch.run_skipping(flat, queries.data(), n, radius, skip_none);
        EXPECT_EQ(listed(batch, n - 1), items.size()) << n << " queries, over the flat copy";
    }
}

}  // namespace
