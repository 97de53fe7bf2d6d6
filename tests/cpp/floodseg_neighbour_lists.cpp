// The neighbour-list machinery of the growth and leftover passes against the
// plain radius query: the leaf walk, the neighbour cache, the unsorted
// best-region search and a region grown through the cache.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/index_map.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/leftovers.hpp"
#include "floodseg/neighbour_cache.hpp"
#include "floodseg/neighbour_search.hpp"
#include "floodseg/region_growth.hpp"
#include "floodseg/subset_pool.hpp"

using namespace floodseg;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Cloud {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
};

// The clouds the searches are checked on; `radius` is a squared radius that
// gives each of them sizeable neighbourhoods.
struct CloudCase {
    const char* name;
    float radius;
};

Cloud make_cloud(const std::string& name) {
    Cloud c;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto& pts = c.cloud.pts;
    if (name == "uniform") {
        for (int i = 0; i < 3000; ++i) pts.push_back(Point3f{u(gen), u(gen), u(gen)});
    } else if (name == "duplicates") {
        // Every point several times over, so that many distances tie.
        for (int i = 0; i < 600; ++i) {
            const Point3f p{u(gen), u(gen), 0.0f};
            for (int k = 0; k < 1 + i % 5; ++k) pts.push_back(p);
        }
    } else if (name == "grid") {
        // A regular grid: equal distances everywhere, splits on exact values.
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 40; ++j) pts.push_back(Point3f{i * 0.025f, j * 0.025f, 0.0f});
    } else if (name == "one_spot") {
        for (int i = 0; i < 200; ++i) pts.push_back(Point3f{0.5f, 0.5f, 0.5f});
    } else if (name == "with_nan") {
        for (int i = 0; i < 2000; ++i) pts.push_back(Point3f{u(gen), u(gen), 0.1f * u(gen)});
        for (int i = 0; i < 2000; i += 37) pts[i].y = kNaN;
        pts[5].z = std::numeric_limits<float>::infinity();
    } else if (name == "tiny") {
        pts = {Point3f{0, 0, 0}, Point3f{0.1f, 0, 0}};
    }
    c.tree = build_kdtree(c.cloud);
    return c;
}

std::vector<RadiusItem> reference(const Cloud& c, const Point3f& q, float radius) {
    return radius_neighbors(*c.tree, q, radius, 0.0f, false);
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

class NeighbourSearch : public ::testing::TestWithParam<CloudCase> {};

}  // namespace

// The leaf walk lists the plain query's rows and distances, in its order;
// with an approximation factor it is the plain query itself.
TEST_P(NeighbourSearch, LeafWalkMatchesTheRadiusQuery) {
    const Cloud c = make_cloud(GetParam().name);
    std::vector<RadiusItem> items;
    for (float eps : {0.0f, 0.5f}) {
        for (std::size_t i = 0; i < c.cloud.pts.size(); i += 7) {
            const Point3f q = c.cloud.pts[i];
            const std::vector<RadiusItem> want = radius_neighbors(*c.tree, q, GetParam().radius, eps, false);
            std::vector<RadiusItem> got;
            for_each_neighbour(*c.tree, q, GetParam().radius, eps, items,
                               [&](std::size_t row, float dist) { got.emplace_back(row, dist); });
            ASSERT_EQ(got.size(), want.size()) << "query " << i << " eps " << eps;
            for (std::size_t k = 0; k < got.size(); ++k) {
                ASSERT_EQ(got[k].first, want[k].first) << "query " << i << " item " << k;
                ASSERT_TRUE(same_bits(got[k].second, want[k].second)) << "query " << i << " item " << k;
            }
        }
    }
}

// Every row asked once, twice (stored) and three times (served from memory)
// gets the plain query's rows in its order.
TEST_P(NeighbourSearch, CacheListsTheQueryItemsInOrder) {
    const Cloud c = make_cloud(GetParam().name);
    CacheBudget budget;
    NeighbourCache cache(*c.tree, GetParam().radius, budget);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < c.cloud.pts.size(); i += 3) {
            const std::vector<RadiusItem> want = reference(c, c.cloud.pts[i], GetParam().radius);
            std::vector<std::size_t> got;
            cache.for_each_row(i, [&](std::size_t row) { got.push_back(row); });
            ASSERT_EQ(got.size(), want.size()) << "round " << round << " query " << i;
            for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], want[k].first);
        }
    }
}

// Rows asked in groups (scattered, repeated within a group, some already
// stored) get the same lists as asked one by one.
TEST_P(NeighbourSearch, GroupsListTheQueryItemsInOrder) {
    const Cloud c = make_cloud(GetParam().name);
    CacheBudget budget;
    NeighbourCache cache(*c.tree, GetParam().radius, budget);
    std::mt19937 gen(11);
    std::uniform_int_distribution<std::size_t> pick(0, c.cloud.pts.size() - 1);
    std::size_t rows[NeighbourCache::kGroup];
    const std::uint64_t* lists[NeighbourCache::kGroup];
    std::size_t counts[NeighbourCache::kGroup];
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(round * 7) % NeighbourCache::kGroup;
        for (std::size_t j = 0; j < n; ++j) rows[j] = j % 5 == 4 ? rows[j - 1] : pick(gen);
        cache.neighbours_of_group(rows, n, lists, counts);
        for (std::size_t j = 0; j < n; ++j) {
            const std::vector<RadiusItem> want = reference(c, c.cloud.pts[rows[j]], GetParam().radius);
            std::vector<std::size_t> got;
            for (std::size_t e = 0; e < counts[j]; ++e) {
                const std::size_t first = NeighbourCache::entry_first(lists[j][e]);
                for (std::uint32_t m = NeighbourCache::entry_mask(lists[j][e]); m != 0; m &= m - 1)
                    got.push_back(c.cloud.tree_rows[first + static_cast<std::size_t>(__builtin_ctz(m))]);
            }
            ASSERT_EQ(got.size(), want.size()) << "round " << round << " row " << rows[j];
            for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], want[k].first);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clouds, NeighbourSearch,
                         ::testing::Values(CloudCase{"uniform", 0.02f}, CloudCase{"duplicates", 0.01f},
                                           CloudCase{"grid", 0.0026f}, CloudCase{"one_spot", 1.0f},
                                           CloudCase{"with_nan", 0.01f}, CloudCase{"tiny", 1.0f}),
                         [](const ::testing::TestParamInfo<CloudCase>& info) { return info.param.name; });

TEST(NeighbourCache, EmptyTreeHasNoNeighbours) {
    Cloud c;
    c.cloud.pts = {Point3f{kNaN, 0, 0}, Point3f{0, kNaN, 0}};
    c.tree = build_kdtree(c.cloud);
    CacheBudget budget;
    NeighbourCache cache(*c.tree, 1.0f, budget);
    for (int round = 0; round < 3; ++round) {
        std::size_t count = 7;
        cache.neighbours(0, count);
        EXPECT_EQ(count, 0u);
    }
}

// Whatever the budget, the lists served are the plain query's; a cache holds
// no byte more than its budget lets it, counts the marks of rows asked once
// (nothing stored yet) against it, and gives every byte back when destroyed.
// A cache whose budget is spent leaves a cache of another budget unhindered.
TEST(NeighbourCache, BudgetBoundsEverythingItHolds) {
    const Cloud c = make_cloud("uniform");
    const float radius = 0.02f;
    CacheBudget other;
    NeighbourCache bystander(*c.tree, radius, other);
    for (const std::int64_t size : {std::int64_t(0), std::int64_t(3000), std::int64_t(40000),
                                    CacheBudget::kDefaultBytes}) {
        SCOPED_TRACE(size);
        CacheBudget budget(size);
        {
            NeighbourCache cache(*c.tree, radius, budget);
            std::size_t count = 0;
            cache.neighbours(0, count);
            if (size >= 3000) {
                EXPECT_GT(cache.held_bytes(), 0) << "marks of a row asked once";
            }
            std::size_t rows[NeighbourCache::kGroup];
            const std::uint64_t* lists[NeighbourCache::kGroup];
            std::size_t counts[NeighbourCache::kGroup];
            for (int round = 0; round < 3; ++round) {
                for (std::size_t g = 0; g + NeighbourCache::kGroup <= c.cloud.pts.size(); g += NeighbourCache::kGroup) {
                    for (std::size_t j = 0; j < NeighbourCache::kGroup; ++j) rows[j] = g + j;
                    cache.neighbours_of_group(rows, NeighbourCache::kGroup, lists, counts);
                    for (std::size_t j = 0; j < NeighbourCache::kGroup; j += 13) {
                        const std::vector<RadiusItem> want = reference(c, c.cloud.pts[rows[j]], radius);
                        std::size_t got = 0;
                        for (std::size_t e = 0; e < counts[j]; ++e)
                            got += static_cast<std::size_t>(__builtin_popcount(NeighbourCache::entry_mask(lists[j][e])));
                        ASSERT_EQ(got, want.size());
                    }
                    ASSERT_GE(budget.room(), 0);
                    ASSERT_EQ(cache.held_bytes(), size - budget.room());
                }
            }
            if (size == CacheBudget::kDefaultBytes) {
                EXPECT_GT(cache.held_bytes(), 3000 * 8) << "lists were stored";
            }
            // The other call's cache still stores lists of its own.
            for (int k = 0; k < 2; ++k) bystander.neighbours(7, count);
            EXPECT_LT(other.room(), CacheBudget::kDefaultBytes);
        }
        EXPECT_EQ(budget.room(), size);
    }
}

// A shared walk takes at most kGroup rows; more are refused in every build.
TEST(NeighbourCache, GroupLargerThanOneWalkThrows) {
    const Cloud c = make_cloud("uniform");
    CacheBudget budget;
    NeighbourCache cache(*c.tree, 0.02f, budget);
    std::vector<std::size_t> rows(NeighbourCache::kGroup + 1, 0);
    std::vector<const std::uint64_t*> lists(rows.size());
    std::vector<std::size_t> counts(rows.size());
    EXPECT_THROW(cache.neighbours_of_group(rows.data(), rows.size(), lists.data(), counts.data()), std::length_error);
    EXPECT_NO_THROW(cache.neighbours_of_group(rows.data(), NeighbourCache::kGroup, lists.data(), counts.data()));
}

namespace {

// Points on a grid with duplicates, split between regions whose planes make
// scores tie: two regions with the same plane, and one with a NaN plane.
struct TieScene {
    Cloud c;
    std::vector<Region> regions;
    IndexMap<std::uint64_t> point_region;
    std::vector<std::size_t> leftovers;

    explicit TieScene(bool with_nan_plane) {
        for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 20; ++j)
                for (int d = 0; d < 1 + (i + j) % 3; ++d)
                    c.cloud.pts.push_back(Point3f{i * 0.1f, j * 0.1f, 0.0f});
        c.tree = build_kdtree(c.cloud);
        const Point3f up{0.0f, 0.0f, 1.0f};
        regions.resize(4);
        regions[0].normal = up;
        regions[1].normal = up;  // the same plane as region 0
        regions[2].centroid = Point3f{0.0f, 0.0f, 0.05f};
        regions[2].normal = up;
        regions[3].normal = with_nan_plane ? Point3f{kNaN, 0.0f, 0.0f} : Point3f{1.0f, 0.0f, 0.0f};
        std::mt19937 gen(5);
        for (std::size_t i = 0; i < c.cloud.pts.size(); ++i) {
            const unsigned pick = gen() % 6;
            if (pick >= 4) {
                leftovers.push_back(i);
                continue;
            }
            regions[pick].members.insert(i);
            point_region.set(i, pick);
        }
    }
};

}  // namespace

// The unsorted search, with and without the cache, picks the region and
// plane distance of the first lowest score in the sorted query, ties and NaN
// scores included.
TEST(BestRegionNear, MatchesTheSortedQuery) {
    for (bool with_nan_plane : {false, true}) {
        TieScene s(with_nan_plane);
        FloodsegParams params;
        params.epsilon = 0.045f;
        CacheBudget budget;
        NeighbourCache cache(*s.c.tree, params.epsilon, budget);
        std::vector<RadiusItem> buffer;
        for (int round = 0; round < 3; ++round) {
            for (std::size_t p = 0; p < s.c.cloud.pts.size(); ++p) {
                const Point3f& pt = s.c.cloud.pts[p];
                const std::vector<RadiusItem> sorted = radius_neighbors(*s.c.tree, pt, params.epsilon, 0.0f, true);
                const ScoredRegion want = best_scored_region(pt, sorted, s.point_region, s.regions, 0.3f, params.epsilon);
                for (NeighbourCache* through : {static_cast<NeighbourCache*>(nullptr), &cache}) {
                    const ScoredRegion got =
                        best_region_near(*s.c.tree, p, pt, s.point_region, s.regions, 0.3f, params, buffer, through);
                    ASSERT_EQ(got.found, want.found) << p;
                    if (!want.found) continue;
                    ASSERT_EQ(got.region, want.region) << p;
                    ASSERT_TRUE(same_bits(got.plane_distance, want.plane_distance)) << p;
                }
            }
        }
    }
}

// A region grown through the cache and place bits has the members, in the
// same order, and leaves the same available set as one grown by plain
// queries, over successive growths that each see the previous ones' takings.
TEST(GrowRegion, CacheGivesTheSameRegions) {
    Cloud c;
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    for (int i = 0; i < 4000; ++i) {
        const float x = u(gen), y = u(gen);
        // Two planes meeting at x = 0.5, and duplicated points.
        const float z = (x < 0.5f ? 0.0f : 0.6f * (x - 0.5f)) + noise(gen);
        c.cloud.pts.push_back(Point3f{x, y, z});
        if (i % 10 == 0) c.cloud.pts.push_back(Point3f{x, y, z});
    }
    c.cloud.pts[17].x = kNaN;
    c.tree = build_kdtree(c.cloud);
    std::vector<Point3f> normals(c.cloud.pts.size());
    for (std::size_t i = 0; i < normals.size(); ++i) normals[i] = estimate_point_normal(*c.tree, c.cloud, i, 0.002f);

    FloodsegParams p;
    p.epsilon = 0.002f;
    p.epsilon_multiplier = 3.0f;
    const float cos_alpha = std::cos(p.alpha);
    const FlatKdTree flat(*c.tree);
    const auto normal_of = [&normals](std::size_t i) { return normals[i]; };
    // A subset pool of a working set (here its universe has a few points
    // fewer than the cloud) through plain queries, by its local numbering,
    // and through the cache with marks over the span of its places and with
    // sparse ones, the cache's walks whole and leaving out subtrees without
    // candidates.
    IndexSet most;
    for (std::size_t i = 0; i < c.cloud.pts.size(); ++i)
        if (i % 97 != 5) most.insert(i);
    for (const FlatKdTree* skipping : {static_cast<const FlatKdTree*>(nullptr), &flat}) {
        SCOPED_TRACE(skipping != nullptr ? "skipping walks" : "whole walks");
        IndexSet plain = most;
        SubsetPool local(most);
        SubsetPool local_placed(most, c.cloud.tree_positions.data());
        SubsetPool local_sparse(most, c.cloud.tree_positions.data(), 0);
        ASSERT_NE(local_placed.span_place_bits(), nullptr);
        ASSERT_NE(local_sparse.place_bits(), nullptr);
        CacheBudget budget;
        NeighbourCache local_cache(*c.tree, p.epsilon, budget);
        NeighbourCache sparse_cache(*c.tree, p.epsilon, budget);
        GrowthScratch plain_scratch, local_scratch, local_cached_scratch, sparse_scratch;
        local_cached_scratch.cache = &local_cache;
        local_cached_scratch.flat = skipping;
        sparse_scratch.cache = &sparse_cache;
        sparse_scratch.flat = skipping;
        for (std::size_t seed : {0u, 17u, 2500u, 0u, 4100u, 1234u, 3999u, 10u}) {
            if (!plain.contains(seed)) continue;
            plain.erase(seed);
            const Region a = grow_region(c.cloud, *c.tree, p, cos_alpha, seed, plain, true, normal_of, plain_scratch);
            const auto same_growth = [&](auto& pool, GrowthScratch& scratch, const char* what) {
                SCOPED_TRACE(what);
                pool.erase(seed);
                const Region b = grow_region(c.cloud, *c.tree, p, cos_alpha, seed, pool, true, normal_of, scratch);
                ASSERT_EQ(a.members.items(), b.members.items()) << "seed " << seed;
                ASSERT_TRUE(same_bits(a.normal.z, b.normal.z));
                for (std::size_t i = 0; i < c.cloud.pts.size(); ++i) ASSERT_EQ(pool.contains(i), plain.contains(i));
                if (a.members.size() < 500)
                    for (std::size_t m : a.members) pool.insert(m);
            };
            same_growth(local, local_scratch, "subset pool by plain queries");
            same_growth(local_placed, local_cached_scratch, "subset pool through the cache");
            same_growth(local_sparse, sparse_scratch, "subset pool through the cache, sparse marks");
            // Small regions go back, as failed attempts do, so later growths
            // query the same rows again.
            if (a.members.size() < 500)
                for (std::size_t m : a.members) plain.insert(m);
            ASSERT_EQ(plain.size(), local.size());
            for (std::size_t k = 0; k < plain.size(); ++k) {
                ASSERT_EQ(local.at(k), plain.at(k));
                ASSERT_EQ(local_placed.at(k), plain.at(k));
                ASSERT_EQ(local_sparse.at(k), plain.at(k));
            }
        }
    }
}
