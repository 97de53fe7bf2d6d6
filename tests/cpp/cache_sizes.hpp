#pragma once
// Eigen chooses the blocking of its dense products from the cache sizes it
// reads from the processor. The modules' results must not follow them: these
// helpers run a computation under other processors' cache sizes, set through
// Eigen's own global setting, and compare its digest with the one under
// Eigen's x86-64 defaults, the sizes the recorded results were summed with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "common/point_cloud.hpp"
#include "digest_support.hpp"

namespace cache_sizes {

struct Config {
    const char* name;
    std::ptrdiff_t l1, l2, l3;
};

constexpr Config kEigenDefaults{"32 KiB / 256 KiB / 2 MiB", 32 * 1024, 256 * 1024, 2 * 1024 * 1024};

constexpr Config kOtherProcessors[] = {
    {"16 KiB / 512 KiB / 8 MiB", 16 * 1024, 512 * 1024, 8 * 1024 * 1024},
    {"48 KiB / 1.25 MiB / 48 MiB", 48 * 1024, 1280 * 1024, 48 * 1024 * 1024},
    {"64 KiB / 1 MiB / 32 MiB", 64 * 1024, 1024 * 1024, 32 * 1024 * 1024},
};

inline void use(const Config& c) { Eigen::setCpuCacheSizes(c.l1, c.l2, c.l3); }

// Runs `digest()` under each other processor's cache sizes, then under
// Eigen's defaults, then under the others again, and expects every digest to
// equal the one under the defaults. ctest runs each test in a process of its
// own, so the first runs come before any other product of the process. The
// defaults are in force again afterwards.
template <class Digest>
void expect_same_under_every_cache_size(const Digest& digest) {
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const Config& c : kOtherProcessors) {
        use(c);
        got.emplace_back(std::string(c.name) + ", first", digest());
    }
    use(kEigenDefaults);
    const std::uint64_t want = digest();
    for (const Config& c : kOtherProcessors) {
        use(c);
        got.emplace_back(std::string(c.name) + ", after the defaults", digest());
    }
    use(kEigenDefaults);
    for (const auto& g : got) EXPECT_EQ(g.second, want) << "cache sizes " << g.first;
}

// n points on a slightly tilted unit square with noise of 2 mm across it:
// a radius value of 0.05 (a radius of 0.22) holds over a thousand of them
// away from the edges, and the whole patch is one plane of n points.
inline std::vector<Point3f> dense_patch(std::uint32_t seed, std::size_t n) {
    digest_support::Draw d(seed);
    std::vector<Point3f> pts;
    pts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = d.unit();
        const float y = d.unit();
        pts.push_back({x, y, 0.1f * x - 0.05f * y + d.noise(0.002f)});
    }
    return pts;
}

// The digest of a run of floats.
inline std::uint64_t digest_floats(const float* v, std::size_t n) {
    digest_support::Fnv1a h;
    h.bytes(v, n * sizeof(float));
    return h.h;
}

}  // namespace cache_sizes
