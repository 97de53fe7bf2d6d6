#pragma once
// Clouds and a tree fixture shared by the C++ tests of the tree searches.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "common/point_cloud.hpp"

namespace test_clouds {

// Clustered points with exact duplicates and non-finite rows (NaN after
// every 97th point, +inf after every `inf_every`-th when it is not 0), so that
// leaves hold ties and the tree is built over a compacted copy.
inline std::vector<Point3f> awkward_cloud(std::uint32_t seed, std::size_t n, std::size_t inf_every = 0) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<Point3f> pts;
    for (std::size_t i = 0; i < n; ++i) {
        const float c = static_cast<float>(i % 4);
        pts.push_back({c + 0.2f * g(gen), 0.3f * g(gen), 0.05f * g(gen)});
        if (i % 5 == 0) pts.push_back(pts.back());
        if (i % 97 == 0) pts.push_back({std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f});
        if (inf_every != 0 && i % inf_every == 0) pts.push_back({0.0f, std::numeric_limits<float>::infinity(), 0.0f});
    }
    return pts;
}

// A cloud and its tree.
struct TreeFixture {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
    explicit TreeFixture(std::vector<Point3f> pts) {
        cloud.pts = std::move(pts);
        tree = build_kdtree(cloud);
    }
};

}  // namespace test_clouds
