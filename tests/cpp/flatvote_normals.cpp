// The neighbourhood offsets and scatter sums behind flatvote's normals must
// reproduce the plain radius query and Eigen's product bit for bit.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "common/point_cloud.hpp"
#include "common/kdtree_walk.hpp"
#include "common/scatter_product.hpp"

#include "cache_sizes.hpp"
#include "cloud_fixtures.hpp"


namespace {

bool same_bits(const Eigen::Matrix3f& a, const Eigen::Matrix3f& b) {
    return std::memcmp(a.data(), b.data(), sizeof(float) * 9) == 0;
}

// Offsets of mixed magnitudes, with negative zeros, so that any change of the
// summation order shows in the low bits.
void random_offsets(std::size_t k, std::uint32_t seed, OffsetColumns& cols, Eigen::MatrixXf& m) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    cols.clear();
    m.resize(static_cast<Eigen::Index>(k), 3);
    for (std::size_t j = 0; j < k; ++j) {
        const float scale = std::ldexp(1.0f, static_cast<int>(gen() % 24) - 12);
        float v[3] = {u(gen) * scale, u(gen) * scale, u(gen) * scale * 1e-3f};
        if (gen() % 9 == 0) v[gen() % 3] = -0.0f;
        cols.push(v[0], v[1], v[2]);
        for (int c = 0; c < 3; ++c) m(static_cast<Eigen::Index>(j), c) = v[c];
    }
}

}  // namespace

class ScatterLength : public ::testing::TestWithParam<std::size_t> {};

// Lengths on both sides of Eigen's switch from the coefficient-wise to the
// blocked product, of its early exit from blocking, and of block boundaries.
TEST_P(ScatterLength, MatchesEigenProduct) {
    const std::size_t k = GetParam();
    // Eigen's product, at the cache sizes whose blocking the sums follow.
    cache_sizes::use(cache_sizes::kEigenDefaults);
    OffsetColumns cols;
    Eigen::MatrixXf m;
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        random_offsets(k, seed * 7919u + static_cast<std::uint32_t>(k), cols, m);
        const Eigen::Matrix3f expected = m.transpose() * m;
        EXPECT_TRUE(same_bits(offset_scatter(cols), expected)) << "k=" << k << " seed=" << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ScatterLength,
                         ::testing::Values(0, 1, 3, 13, 14, 15, 47, 48, 49, 255, 503, 504, 505, 1007, 1008,
                                           1009, 4097, 25000));

class RadiusOffsets : public ::testing::TestWithParam<float> {};

// Every finite point and a few queries outside the cloud's box: the collected
// offsets are those of the radius query's results, in the query's order.
TEST_P(RadiusOffsets, FollowTheRadiusQuery) {
    const float radius_value = GetParam();
    PointCloud cloud;
    cloud.pts = test_clouds::awkward_cloud(3, 1500, 131);
    const auto tree = build_kdtree(cloud);
    std::vector<Point3f> queries;
    for (const Point3f& p : cloud.pts)
        if (is_finite_point(p)) queries.push_back(p);
    queries.push_back({-10.0f, 0.0f, 0.0f});
    queries.push_back({1.5f, 4.0f, -2.0f});
    queries.push_back({20.0f, 20.0f, 20.0f});

    std::vector<RadiusItem> items;
    OffsetColumns got;
    for (const Point3f& q : queries) {
        radius_neighbors_into(*tree, q, radius_value, 0.0f, false, items);
        collect_radius_offsets(*tree, q, radius_value, got);
        ASSERT_EQ(got.size(), items.size());
        for (std::size_t j = 0; j < items.size(); ++j) {
            const Point3f& p = cloud.pts[items[j].first];
            const float want[3] = {p.x - q.x, p.y - q.y, p.z - q.z};
            const float have[3] = {got.x()[j], got.y()[j], got.z()[j]};
            ASSERT_EQ(std::memcmp(want, have, sizeof want), 0) << "query result " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RadiusValues, RadiusOffsets, ::testing::Values(0.0f, 1e-6f, 0.01f, 0.25f, 400.0f));

TEST(RadiusOffsets, EmptyTreeGivesNothing) {
    PointCloud cloud;
    cloud.pts = {{std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}};
    const auto tree = build_kdtree(cloud);
    OffsetColumns got;
    got.push(1.0f, 2.0f, 3.0f);
    collect_radius_offsets(*tree, Point3f{0.0f, 0.0f, 0.0f}, 1.0f, got);
    EXPECT_EQ(got.size(), 0u);
}
