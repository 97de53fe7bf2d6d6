// The scatter sums and the shared walks give the same bits whatever cache
// sizes Eigen is told, on sums long enough for several of its blocks, and
// their block depths are those Eigen chooses at its default sizes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "cache_sizes.hpp"
#include "common/group_walk.hpp"
#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "common/scatter_product.hpp"

namespace {

using namespace cache_sizes;

// Sets the defaults first, because the blocking computation reads Eigen's current cache settings.
// kc enters as the full depth k and comes back as Eigen's chosen block depth for a 3 by 3 float
// product. scatter_block_size must return that same value for every depth from 14 to 30000.
TEST(CacheSizes, BlockDepthIsEigensAtItsDefaultSizes) {
    use(kEigenDefaults);
    for (std::size_t k = 14; k <= 30000; ++k) {
        Eigen::Index kc = static_cast<Eigen::Index>(k), mc = 3, nc = 3;
        Eigen::internal::computeProductBlockingSizes<float, float, 1>(kc, mc, nc, Eigen::Index(1));
        ASSERT_EQ(scatter_block_size(k), static_cast<std::size_t>(kc)) << "k=" << k;
    }
}

TEST(CacheSizes, ColumnScatterIgnoresThem) {
    for (std::size_t k : {681u, 1000u, 1361u, 3000u, 25000u}) {
        // Each depth seeds its own draw. Values are scaled by factors from 1 up to about 101, so
        // that the order of summation shows in the rounded bits.
        digest_support::Draw d(static_cast<std::uint32_t>(k));
        std::vector<float> cols[3];
        for (std::size_t j = 0; j < k; ++j)
            for (auto& c : cols) c.push_back(d.range(-1.0f, 1.0f) * (1.0f + 100.0f * d.unit()));
        expect_same_under_every_cache_size([&] {
            const Eigen::Matrix3f s = column_scatter_product(cols[0].data(), cols[1].data(), cols[2].data(), k);
            // All nine entries of the 3 by 3 sum go into the digest.
            return digest_floats(s.data(), 9);
        });
    }
}

class CacheSizesLanes : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { group_walk_detail::portable_lanes_only() = GetParam(); }
    // Resets to false so that later tests in the same process use the widest lanes again.
    void TearDown() override { group_walk_detail::portable_lanes_only() = false; }
};

// Neighbourhoods of over a thousand points through the shared walk.
TEST_P(CacheSizesLanes, GroupScattersIgnoreThem) {
    PointCloud cloud;
    cloud.pts = dense_patch(3, 8000);
    const auto tree = build_kdtree(cloud);
    std::size_t longest = 0;
    const auto digest = [&] {
        OffsetScatterBatch batch;
        digest_support::Fnv1a h;
        // Takes groups of 8 consecutive tree points every 40 slots, so the queries come in leaf
        // order. Each group yields all 8 scatters, and longest records the largest neighbourhood
        // seen.
        for (std::size_t begin = 0; begin + 8 <= cloud.tree_pts.size(); begin += 40) {
            OffsetScatter got[OffsetScatterBatch::kMaxQueries];
            batch.run(*tree, &cloud.tree_pts[begin], 8, 0.05f, got);
            for (const OffsetScatter& s : got) {
                h.value<std::uint64_t>(s.count);
                h.bytes(s.scatter.data(), 9 * sizeof(float));
                longest = std::max(longest, s.count);
            }
        }
        return h.h;
    };
    expect_same_under_every_cache_size(digest);
    // Confirms the sums were long enough to span several blocks, so the digest comparison above
    // tests the blocking at all.
    EXPECT_GT(longest, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, CacheSizesLanes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "native"; });

}  // namespace
