// floodseg's normals, seed gate and refits give the same bits whatever cache
// sizes Eigen is told, on regions of thousands of points and neighbourhoods
// of over a thousand. (The parameter estimate sums its scatters with
// offset_scatter, which the common tests check; its outputs only see them
// through a planarity test.)

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "cache_sizes.hpp"
#include "digest_support.hpp"
#include "floodseg/seeded_grower.hpp"

using namespace floodseg;

namespace {

using namespace cache_sizes;

// Normals, gate and refits of the seeded growth: a radius value of 0.07 over
// the dense patch, regions that take most of its 6,000 points.
TEST(CacheSizes, SeededGrowthIgnoresThem) {
    SeededGrowerSession session;
    session.cloud.pts = dense_patch(7, 6000);
    session.params.epsilon = 0.07f;
    session.params.epsilon_multiplier = 0.2f;
    session.params.tau = 50;
    session.tree = build_kdtree(session.cloud);
    std::size_t largest = 0;
    expect_same_under_every_cache_size([&] {
        estimate_session_normals(session);
        digest_support::Fnv1a h;
        for (const Point3f& n : session.cloud.normals) h.point(n);
        for (std::size_t seed : {0u, 4321u}) {
            const std::vector<std::size_t> members = grow_seeded_region(session, seed);
            h.values(members);
            largest = std::max(largest, members.size());
        }
        return h.h;
    });
    EXPECT_GT(largest, 3000u);
}

}  // namespace
