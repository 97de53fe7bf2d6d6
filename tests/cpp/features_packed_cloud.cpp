// The packed copy, the radix-built index and the visiting order of the feature
// pass must give exactly what the plain lookup walk over a map gives.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "features/eigen_features.hpp"
#include "features/radius_search.hpp"
#include "features/voxel_hash.hpp"

using namespace features;

namespace {

// The index as a plain loop of lookups and appends builds it, row by row.
VoxelHashIndex reference_index(const CoordRows& coords, float inv_s) {
    VoxelHashIndex index;
    for (std::uint32_t i = 0; i < coords.rows; ++i) {
        index.voxels[voxel_of(coords.x(i), coords.y(i), coords.z(i), inv_s)].push_back(i);
    }
    index.row_end = coords.rows;
    return index;
}

struct Cloud {
    const char* name;
    std::vector<float> xyz;
};

// Clouds that take each build path: keys that fit 32 bits, extents too wide
// for them, and non-finite rows beside regular ones; plus duplicates.
std::vector<Cloud> clouds() {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<Cloud> out;
    std::vector<float> dense(3 * 3000);
    for (float& v : dense) v = unit(gen);
    for (int k = 0; k < 300; ++k) std::memcpy(&dense[3 * (k + 2000)], &dense[3 * k], 3 * sizeof(float));
    out.push_back({"dense", dense});
    std::vector<float> wide = dense;
    for (std::size_t i = 0; i < wide.size(); i += 97) wide[i] *= 1e8f;
    out.push_back({"wide", wide});
    std::vector<float> holes = dense;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t r = 5; r < 3000; r += 211) holes[3 * r + r % 3] = (r % 2) ? nan : inf;
    holes[3 * 7] = -inf;
    out.push_back({"holes", holes});
    return out;
}

}  // namespace

TEST(FeaturesPackedCloud, IndexMatchesRowByRowBuild) {
    for (const Cloud& c : clouds()) {
        const CoordRows coords{c.xyz.data(), c.xyz.size() / 3};
        for (const float inv_s : {10.0f, 3.0f, 0.0f}) {
            const VoxelHashIndex built = compute_voxel_hash(coords, inv_s);
            const VoxelHashIndex expected = reference_index(coords, inv_s);
            ASSERT_EQ(built.size(), expected.size()) << c.name;
            EXPECT_EQ(built.row_end, expected.row_end);
            for (const VoxelEntry& e : expected.voxels) {
                const auto it = built.voxels.find(e.first);
                ASSERT_NE(it, built.voxels.end()) << c.name;
                EXPECT_EQ(it->second, e.second) << c.name;
            }
        }
    }
}

// Neighbours through the packed copy, read from a coordinate array other than
// the one the index was built from, in the order of the lookup walk.
TEST(FeaturesPackedCloud, NeighboursMatchTheLookupWalk) {
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    std::size_t listed = 0;
    for (const Cloud& c : clouds()) {
        const std::size_t n = c.xyz.size() / 3;
        const CoordRows built_from{c.xyz.data(), n};
        std::vector<float> moved(c.xyz);
        for (float& v : moved) v += jitter(gen);
        moved.insert(moved.end(), c.xyz.begin(), c.xyz.begin() + 30);  // rows the index does not list
        for (const bool same : {true, false}) {
            const CoordRows coords = same ? built_from : CoordRows{moved.data(), n + 10};
            for (const float s : {0.1f, 0.01f}) {
                const VoxelHashIndex index = compute_voxel_hash(built_from, 1.0f / s);
                PackedCloud cloud;
                build_packed_cloud(index, coords, cloud);
                PackedScratch scratch;
                for (std::size_t i = 0; i < coords.rows; i += 7) {
                    const QueryPoint q{coords.x(i), coords.y(i), coords.z(i)};
                    const float r = 0.15f;
                    std::vector<float> expected;
                    RadiusScratch walk;
                    for_each_radius_neighbor(index, coords, r, q, s, walk, [&](std::uint32_t, float dx, float dy, float dz) {
                        expected.insert(expected.end(), {dx, dy, dz});
                    });
                    std::vector<float> packed;
                    for_each_packed_neighbor(index, cloud, r, q, s, scratch, [&](float dx, float dy, float dz) {
                        packed.insert(packed.end(), {dx, dy, dz});
                    });
                    ASSERT_EQ(packed.size(), expected.size()) << c.name << " row " << i;
                    if (!packed.empty()) {
                        ASSERT_EQ(std::memcmp(packed.data(), expected.data(), packed.size() * sizeof(float)), 0);
                    }
                    listed += packed.size() / 3;
                }
            }
        }
    }
    EXPECT_GT(listed, 10000u);
}

// A hand-built index that lists a row twice and leaves rows out: every row is
// still computed once, from its own query, as a loop in row order would.
TEST(FeaturesPackedCloud, FeaturePassCoversRowsTheIndexRepeatsOrOmits) {
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::size_t n = 70000;  // more than one visiting block
    std::vector<float> xyz(3 * n);
    for (float& v : xyz) v = unit(gen);
    const CoordRows coords{xyz.data(), n};
    VoxelHashIndex index = compute_voxel_hash(CoordRows{xyz.data(), n - 500}, 20.0f);
    index.voxels[VoxelCoord{0, 0, 0}].push_back(3);
    std::vector<float> eig(3 * n);
    std::vector<float> nrm(3 * n);
    ProgressState progress;
    compute_pcd_features(index, coords, 0.06f, 0.05f, &progress, eig.data(), nrm.data());
    EXPECT_EQ(progress.done(), static_cast<std::int64_t>(n));
    RadiusScratch walk;
    for (std::size_t i = 0; i < n; i += 13) {
        const QueryPoint q{coords.x(i), coords.y(i), coords.z(i)};
        ScatterSums sums;
        for_each_radius_neighbor(index, coords, 0.06f, q, 0.05f, walk,
                                 [&](std::uint32_t, float dx, float dy, float dz) { sums.add(dx, dy, dz); });
        const PointFeatures f = decompose_scatter(sums);
        ASSERT_EQ(std::memcmp(f.eigenvalues, &eig[3 * i], sizeof f.eigenvalues), 0) << "row " << i;
        ASSERT_EQ(std::memcmp(f.normal, &nrm[3 * i], sizeof f.normal), 0) << "row " << i;
    }
}
