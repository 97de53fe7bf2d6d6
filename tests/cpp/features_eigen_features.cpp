// The feature pass sums offsets inside the search; its rows must equal the
// decomposition of sums formed over the neighbour list in list order.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "features/eigen_features.hpp"
#include "features/radius_search.hpp"
#include "features/voxel_hash.hpp"

using namespace features;

namespace {

ScatterSums sums_over(const CoordRows& coords, std::size_t i, const std::vector<std::uint32_t>& rows) {
    ScatterSums s;
    for (const std::uint32_t j : rows) {
        s.add(coords.x(j) - coords.x(i), coords.y(j) - coords.y(i), coords.z(j) - coords.z(i));
    }
    return s;
}

bool same_bits(const ScatterSums& a, const ScatterSums& b) { return std::memcmp(&a, &b, sizeof(ScatterSums)) == 0; }

}  // namespace

// s = 0.002 makes every box far larger than the index, so the ordered scan
// serves it; s = r uses lookups. Both must keep the list order.
TEST(FeaturesPcd, RowsMatchSumsInNeighbourOrder) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> coord(0.0f, 1.0f);
    const std::size_t n = 600;
    std::vector<float> xyz(3 * n);
    for (float& v : xyz) v = coord(gen);
    for (int a = 0; a < 3; ++a) xyz[3 * 11 + a] = xyz[3 * 10 + a];
    const CoordRows coords{xyz.data(), n};
    for (const float s : {0.25f, 0.002f}) {
        const float r = 0.25f;
        const VoxelHashIndex index = compute_voxel_hash(coords, 1.0f / s);
        std::vector<float> eig(3 * n, -1.0f);
        std::vector<float> nrm(3 * n, -1.0f);
        ProgressState progress;
        compute_pcd_features(index, coords, r, s, &progress, eig.data(), nrm.data());
        EXPECT_EQ(progress.done(), static_cast<std::int64_t>(n));
        std::size_t order_sensitive = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const QueryPoint q{coords.x(i), coords.y(i), coords.z(i)};
            const std::vector<std::uint32_t> rows = collect_radius_neighbors(index, coords, r, q, s);
            const ScatterSums in_order = sums_over(coords, i, rows);
            const PointFeatures f = decompose_scatter(in_order);
            ASSERT_EQ(std::memcmp(f.eigenvalues, &eig[3 * i], sizeof f.eigenvalues), 0) << "row " << i;
            ASSERT_EQ(std::memcmp(f.normal, &nrm[3 * i], sizeof f.normal), 0) << "row " << i;
            const std::vector<std::uint32_t> reversed(rows.rbegin(), rows.rend());
            if (!same_bits(in_order, sums_over(coords, i, reversed))) ++order_sensitive;
        }
        // The fixture is one in which another order would change the sums.
        EXPECT_GT(order_sensitive, n / 2);
    }
}
