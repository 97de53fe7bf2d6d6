// The neighbour-list machinery of the growth and leftover passes against the
// plain radius query: bit sets with run access, the pool's place bits, the
// leaf walk, the neighbour cache, the unsorted best-region search and a
// region grown through the cache.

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

#include "floodseg/index_set.hpp"
#include "floodseg/leftovers.hpp"
#include "floodseg/region_growth.hpp"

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
    NeighbourCache cache(*c.tree, GetParam().radius);
    std::vector<RadiusItem> unused;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < c.cloud.pts.size(); i += 3) {
            const std::vector<RadiusItem> want = reference(c, c.cloud.pts[i], GetParam().radius);
            std::vector<std::size_t> got;
            for_each_neighbour_row_of(*c.tree, &cache, i, c.cloud.pts[i], GetParam().radius, 0.0f, unused,
                                      [&](std::size_t row) { got.push_back(row); });
            ASSERT_EQ(got.size(), want.size()) << "round " << round << " query " << i;
            for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], want[k].first);
        }
    }
}

// Rows asked in groups (scattered, repeated within a group, some already
// stored) get the same lists as asked one by one.
TEST_P(NeighbourSearch, GroupsListTheQueryItemsInOrder) {
    const Cloud c = make_cloud(GetParam().name);
    NeighbourCache cache(*c.tree, GetParam().radius);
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
    NeighbourCache cache(*c.tree, 1.0f);
    for (int round = 0; round < 3; ++round) {
        std::size_t count = 7;
        cache.neighbours(0, count);
        EXPECT_EQ(count, 0u);
    }
}

// Run reads and writes of IndexBits at every offset within and across words
// against a plain bit vector.
TEST(IndexBits, RunsMatchSingleBits) {
    std::mt19937 gen(3);
    const std::size_t bound = 300;
    for (int trial = 0; trial < 200; ++trial) {
        IndexBits bits(bound);
        std::vector<bool> ref(bound, false);
        for (int k = 0; k < 60; ++k) {
            const std::size_t key = gen() % bound;
            bits.insert(key);
            ref[key] = true;
        }
        const unsigned n = 1 + gen() % 32;
        const std::size_t first = gen() % (bound - n + 1);
        std::uint32_t want = 0;
        for (unsigned k = 0; k < n; ++k) want |= static_cast<std::uint32_t>(ref[first + k]) << k;
        ASSERT_EQ(bits.bits_at(first, n), want) << first << "+" << n;

        const std::uint32_t add = static_cast<std::uint32_t>(gen()) & ((n == 32 ? 0u : (1u << n)) - 1u);
        bits.insert_bits_at(first, add);
        for (unsigned k = 0; k < n; ++k)
            if ((add >> k) & 1u) ref[first + k] = true;
        for (std::size_t key = 0; key < bound; ++key) ASSERT_EQ(bits.contains(key), ref[key]) << key;
    }
}

// A run that ends in the last word of the set, read and written at every
// offset, leaves the words after it alone (there are none to touch).
TEST(IndexBits, RunsAtTheEndOfTheSet) {
    for (std::size_t bound : {64u, 100u, 128u}) {
        for (unsigned n = 1; n <= 32; ++n) {
            const std::size_t first = bound - n;
            IndexBits bits(bound);
            bits.insert_bits_at(first, 1u);
            EXPECT_TRUE(bits.contains(first));
            EXPECT_EQ(bits.bits_at(first, n), 1u);
            EXPECT_FALSE(bits.contains(bound - 1) && n > 1);
        }
    }
}

// A pool with a place map keeps exactly the IndexSet's items, positions and
// take-at order, and its place bits mark the places of its members.
TEST(IndexPool, PlaceBitsFollowTheMembers) {
    std::mt19937 gen(11);
    const std::size_t bound = 500;
    std::vector<std::uint32_t> places(bound);
    for (std::size_t i = 0; i < bound; ++i) places[i] = i % 9 == 0 ? IndexPool::kNoPlace : static_cast<std::uint32_t>(bound - 1 - i);
    IndexSet start;
    for (std::size_t i = 0; i < bound; i += 2) start.insert(i);
    IndexPool pool(start, bound, places.data(), bound);
    IndexSet ref = start;
    for (int step = 0; step < 5000; ++step) {
        const std::size_t key = gen() % bound;
        switch (gen() % 3) {
            case 0:
                ASSERT_EQ(pool.insert(key), ref.insert(key));
                break;
            case 1:
                ASSERT_EQ(pool.erase(key), ref.erase(key));
                break;
            default:
                if (!ref.empty()) {
                    const std::size_t at = gen() % ref.size();
                    ASSERT_EQ(pool.take_at(at), ref.take_at(at));
                }
        }
    }
    ASSERT_EQ(pool.set().items(), ref.items());
    const IndexBits* by_place = pool.place_bits();
    ASSERT_NE(by_place, nullptr);
    for (std::size_t key = 0; key < bound; ++key) {
        ASSERT_EQ(pool.contains(key), ref.contains(key));
        if (places[key] != IndexPool::kNoPlace) {
            ASSERT_EQ(by_place->contains(places[key]), ref.contains(key));
        }
    }
    EXPECT_EQ(IndexPool(start, bound).place_bits(), nullptr);
}

// A subset pool keeps the items, positions and take-at order of an IndexSet
// copy of its universe under the same operations, with the same membership
// and place bits as an IndexPool, and refuses items outside the universe.
TEST(SubsetPool, BehavesAsACopyOfItsUniverse) {
    std::mt19937 gen(13);
    const std::size_t bound = 700;
    std::vector<std::uint32_t> places(bound);
    for (std::size_t i = 0; i < bound; ++i) places[i] = i % 7 == 0 ? SubsetPool::kNoPlace : static_cast<std::uint32_t>(i / 2);
    IndexSet universe;
    for (std::size_t i = 0; i < bound; ++i)
        if (gen() % 3 != 0) universe.insert((i * 37) % bound);
    SubsetPool pool(universe, bound, places.data(), bound);
    IndexPool ref(universe, bound, places.data(), bound);
    for (int step = 0; step < 20000; ++step) {
        const std::size_t key = universe.at(gen() % universe.size());
        switch (gen() % 3) {
            case 0:
                ASSERT_EQ(pool.insert(key), ref.insert(key));
                break;
            case 1:
                ASSERT_EQ(pool.erase(key), ref.erase(key));
                break;
            default:
                if (ref.size() != 0) {
                    const std::size_t at = gen() % ref.size();
                    ASSERT_EQ(pool.take_at(at), ref.take_at(at));
                }
        }
        ASSERT_EQ(pool.size(), ref.size());
    }
    for (std::size_t k = 0; k < ref.size(); ++k) ASSERT_EQ(pool.at(k), ref.set().at(k));
    for (std::size_t key = 0; key < bound; ++key) {
        ASSERT_EQ(pool.contains(key), ref.contains(key));
        if (places[key] != SubsetPool::kNoPlace) {
            ASSERT_EQ(pool.place_bits()->contains(places[key]), ref.place_bits()->contains(places[key]));
        }
    }
    std::size_t outside = 0;
    while (universe.contains(outside)) ++outside;
    EXPECT_THROW(pool.insert(outside), std::logic_error);
    const IndexSet released = pool.release();
    EXPECT_EQ(released.items(), ref.set().items());
    EXPECT_TRUE(pool.empty());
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
        NeighbourCache cache(*s.c.tree, params.epsilon);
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
    IndexSet all;
    for (std::size_t i = 0; i < c.cloud.pts.size(); ++i) all.insert(i);
    const FlatKdTree flat(*c.tree);
    const auto normal_of = [&normals](std::size_t i) { return normals[i]; };
    // The cache alone, and with walks that leave out subtrees without
    // candidates.
    for (const FlatKdTree* skipping : {static_cast<const FlatKdTree*>(nullptr), &flat}) {
        SCOPED_TRACE(skipping != nullptr ? "skipping walks" : "whole walks");
        IndexPool plain(all, all.size());
        IndexPool placed(all, all.size(), c.cloud.tree_positions.data(), c.cloud.tree_rows.size());
        NeighbourCache cache(*c.tree, p.epsilon);
        GrowthScratch plain_scratch;
        GrowthScratch cached_scratch;
        cached_scratch.cache = &cache;
        cached_scratch.flat = skipping;
        for (std::size_t seed : {0u, 17u, 2500u, 0u, 4100u, 1234u, 3999u, 10u}) {
            if (!plain.contains(seed)) continue;
            plain.erase(seed);
            placed.erase(seed);
            const Region a = grow_region(c.cloud, *c.tree, p, cos_alpha, seed, plain, true, normal_of, plain_scratch);
            const Region b =
                grow_region(c.cloud, *c.tree, p, cos_alpha, seed, placed, true, normal_of, cached_scratch);
            ASSERT_EQ(a.members.items(), b.members.items()) << "seed " << seed;
            ASSERT_TRUE(same_bits(a.normal.z, b.normal.z));
            ASSERT_EQ(plain.set().items(), placed.set().items());
            // Small regions go back, as failed attempts do, so later growths
            // query the same rows again.
            if (a.members.size() < 500)
                for (std::size_t m : a.members) {
                    plain.insert(m);
                    placed.insert(m);
                }
        }
    }
}
