// The feature pass sums offsets inside the search; its rows must equal the
// decomposition of sums formed over the neighbour list in list order.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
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

// Every row within r of row i by a pass over the whole cloud, in the order a
// search meets them: by voxel in (ix, iy, iz) order, then by row.
std::vector<std::uint32_t> brute_force_neighbors(const CoordRows& coords, std::size_t i, float r, float inv_s) {
    std::vector<std::pair<VoxelCoord, std::uint32_t>> found;
    for (std::uint32_t j = 0; j < coords.rows; ++j) {
        const float dx = coords.x(j) - coords.x(i);
        const float dy = coords.y(j) - coords.y(i);
        const float dz = coords.z(j) - coords.z(i);
        if ((dx * dx + dy * dy) + dz * dz <= r * r) {
            found.emplace_back(voxel_of(coords.x(j), coords.y(j), coords.z(j), inv_s), j);
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    std::vector<std::uint32_t> rows;
    for (const auto& f : found) rows.push_back(f.second);
    return rows;
}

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

// Neighbourhoods several times longer than the buffer the search gathers
// offsets in: no neighbour may be lost or repeated where the buffer is
// handed on. Voxels of the radius give boxes of a few columns, each looked
// up; voxels of 0.002 give boxes with more positions than the cloud has
// columns, which are then walked in order instead.
TEST(FeaturesPcd, LongNeighbourhoodsMatchBruteForce) {
    std::mt19937 gen(23);
    std::uniform_real_distribution<float> coord(0.0f, 1.0f);
    const std::size_t n = 3000;
    std::vector<float> xyz(3 * n);
    for (float& v : xyz) v = coord(gen);
    const CoordRows coords{xyz.data(), n};
    const float r = 0.45f;
    for (const float s : {r, 0.002f}) {
        SCOPED_TRACE(s);
        const float inv_s = 1.0f / s;
        const VoxelHashIndex index = compute_voxel_hash(coords, inv_s);
        std::vector<float> eig(3 * n);
        std::vector<float> nrm(3 * n);
        compute_pcd_features(index, coords, r, s, nullptr, eig.data(), nrm.data());
        std::size_t beyond_buffer = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::vector<std::uint32_t> rows = brute_force_neighbors(coords, i, r, inv_s);
            if (rows.size() > 2 * PackedScratch::kBuffer) ++beyond_buffer;
            const PointFeatures f = decompose_scatter(sums_over(coords, i, rows));
            ASSERT_EQ(std::memcmp(f.eigenvalues, &eig[3 * i], sizeof f.eigenvalues), 0) << "row " << i;
            ASSERT_EQ(std::memcmp(f.normal, &nrm[3 * i], sizeof f.normal), 0) << "row " << i;
        }
        EXPECT_GT(beyond_buffer, n / 2);
    }
}
