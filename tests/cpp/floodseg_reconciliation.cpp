// Cross-chunk reconciliation: home labels and claims, the plane agreement
// test, the union of shared regions and the dense renumbering.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/reconciliation.hpp"

using namespace floodseg;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Ids = std::vector<std::uint64_t>;
using Labels = std::vector<std::int32_t>;

// Builds a region straight from its parts with no plane fit, so centroid and normal stay exactly
// as given even when they do not match the members' points.
Region region_of(const Ids& members, Point3f centroid, Point3f normal) {
    Region r;
    r.centroid = centroid;
    r.normal = normal;
    for (std::uint64_t m : members) r.members.insert(m);
    return r;
}

// Sorting makes the comparison independent of the order the member set yields.
Ids sorted_members(const Region& r) {
    Ids m(r.members.begin(), r.members.end());
    std::sort(m.begin(), m.end());
    return m;
}

// A finished run: chunks with their cores and, at the same positions, the
// regions each chunk found (point_region follows the members).
struct ChunkRun {
    std::vector<Chunk> chunks;
    std::vector<ChunkResult> results;

    void add_chunk(const Ids& core, std::vector<Region> regions) {
        Chunk c;
        // Ids follow push order, so chunk i sits at chunks[i] and its result at results[i].
        c.id = chunks.size();
        c.core = core;
        // The halo takes every region member plus the core, so a region may hold points another
        // chunk owns; those become the cross-chunk claims.
        for (const Region& r : regions)
            for (std::size_t m : r.members) c.halo.insert(m);
        for (std::uint64_t p : core) c.halo.insert(p);
        ChunkResult res;
        for (std::size_t r = 0; r < regions.size(); ++r)
            for (std::size_t m : regions[r].members) res.point_region.set(m, r);
        res.regions = std::move(regions);
        chunks.push_back(std::move(c));
        results.push_back(std::move(res));
    }
};

// n points spread over the plane z = 0.
PointCloud plane_cloud(std::size_t n) {
    PointCloud c;
    // Points are (i, i*i % 7, 0); for n = 6 the xy pairs are (0,0) (1,1) (2,4) (3,2) (4,2) (5,4),
    // all on z = 0.
    for (std::size_t i = 0; i < n; ++i) c.pts.push_back(Point3f{float(i), float(i * i % 7), 0.0f});
    return c;
}

const Point3f kZ{0.0f, 0.0f, 1.0f};
const Point3f kX{1.0f, 0.0f, 0.0f};
const Point3f kOrigin{0.0f, 0.0f, 0.0f};

}  // namespace

TEST(Reconciliation, OneChunkKeepsItsRegions) {
    const PointCloud cloud = plane_cloud(6);
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        ChunkRun run;
        run.add_chunk({0, 1, 2, 3, 4, 5}, {region_of({0, 1, 2}, kOrigin, kZ), region_of({3, 4}, kOrigin, kZ)});
        // Point 5 is in the core but in no region, so it keeps -1 through both collection and
        // merging.
        Labels labels(6, -1);
        CollectedChunks got = collect_chunk_results(run.chunks, run.results, labels);
        EXPECT_EQ(got.num_regions_pre_merge, 2u);
        EXPECT_EQ(labels, (Labels{0, 0, 0, 1, 1, -1}));
        // Collection takes the regions out of the results and leaves them empty.
        EXPECT_TRUE(run.results[0].regions.empty());

        MergeOptions o;
        o.enabled = enabled;
        const std::vector<Region> merged = merge_chunk_regions(got.regions, got.claims, o, 0.03f, cloud, labels);
        ASSERT_EQ(merged.size(), 2u);
        EXPECT_EQ(labels, (Labels{0, 0, 0, 1, 1, -1}));
        EXPECT_EQ(sorted_members(merged[0]), (Ids{0, 1, 2}));
        EXPECT_EQ(sorted_members(merged[1]), (Ids{3, 4}));
        // The merged region's plane must match a fresh fit of its members, not the origin it was
        // built with.
        Region expect = region_of({3, 4}, kOrigin, kZ);
        fit_region_plane(expect, cloud.pts);
        EXPECT_EQ(merged[1].centroid.x, expect.centroid.x);
        EXPECT_EQ(merged[1].centroid.y, expect.centroid.y);
        EXPECT_EQ(merged[1].normal.z, expect.normal.z);
    }
}

TEST(Reconciliation, LabelsComeFromHomeChunkAndHaloPointsAreDropped) {
    // Both regions hold halo points 2 and 3; their planes disagree, so merging
    // on or off the groups stay apart and lose the other chunk's points.
    const PointCloud cloud = plane_cloud(6);
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        ChunkRun run;
        run.add_chunk({0, 1, 2}, {region_of({0, 1, 2, 3}, kOrigin, kZ)});
        run.add_chunk({3, 4, 5}, {region_of({2, 3, 4, 5}, kOrigin, kX)});
        Labels labels(6, -1);
        CollectedChunks got = collect_chunk_results(run.chunks, run.results, labels);
        // Each point is labelled by the region of the chunk whose core holds it: point 2 by chunk
        // 0 and point 3 by chunk 1, even though both regions contain both points.
        EXPECT_EQ(labels, (Labels{0, 0, 0, 1, 1, 1}));
        ASSERT_EQ(got.claims.size(), 6u);
        for (std::size_t p : {2, 3}) {
            Ids claims = got.claims.of(p);
            std::sort(claims.begin(), claims.end());
            EXPECT_EQ(claims, (Ids{0, 1}));
        }
        EXPECT_EQ(got.claims.of(0), (Ids{0}));
        // Before merging, a collected region still holds its halo points.
        EXPECT_EQ(sorted_members(got.regions[1]), (Ids{2, 3, 4, 5}));

        MergeOptions o;
        o.enabled = enabled;
        const std::vector<Region> merged = merge_chunk_regions(got.regions, got.claims, o, 0.03f, cloud, labels);
        ASSERT_EQ(merged.size(), 2u);
        EXPECT_EQ(labels, (Labels{0, 0, 0, 1, 1, 1}));
        // After merging, each group keeps only the points it labels, so 3 leaves group 0 and 2
        // leaves group 1.
        EXPECT_EQ(sorted_members(merged[0]), (Ids{0, 1, 2}));
        EXPECT_EQ(sorted_members(merged[1]), (Ids{3, 4, 5}));
        // The refit centroid comes from points 3, 4 and 5: x = (3 + 4 + 5) / 3 = 4.
        EXPECT_EQ(merged[1].centroid.x, 4.0f);
    }
}

TEST(Reconciliation, SharedRegionsWithOppositeNormalsUnite) {
    const PointCloud cloud = plane_cloud(6);
    ChunkRun run;
    run.add_chunk({0, 1, 2}, {region_of({0, 1, 2, 3}, kOrigin, kZ)});
    // Normal (0, 0, -1) through (4, 2, 0) is the plane z = 0 facing the other way, so the planes
    // agree and the shared points join the two regions into one.
    run.add_chunk({3, 4, 5}, {region_of({2, 3, 4, 5}, Point3f{4.0f, 2.0f, 0.0f}, Point3f{0.0f, 0.0f, -1.0f})});
    Labels labels(6, -1);
    CollectedChunks got = collect_chunk_results(run.chunks, run.results, labels);
    const std::vector<Region> merged = merge_chunk_regions(got.regions, got.claims, MergeOptions{}, 0.03f, cloud, labels);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(labels, Labels(6, 0));
    EXPECT_EQ(sorted_members(merged[0]), (Ids{0, 1, 2, 3, 4, 5}));
}

TEST(Reconciliation, DistanceThreshold) {
    // The test expects 1.0 for 2.0 and 0.5, and 0 when the first argument is negative or NaN.
    EXPECT_EQ(merge_distance_threshold(2.0f, 0.5f), 1.0f);
    EXPECT_EQ(merge_distance_threshold(-3.0f, 0.5f), 0.0f);
    EXPECT_EQ(merge_distance_threshold(kNaN, 0.5f), 0.0f);
}

struct AgreeCase {
    const char* name;
    Point3f na, ca, nb, cb;
    float angle_deg, threshold;
    bool agree;
};

TEST(Reconciliation, PlaneAgreement) {
    const float s6 = std::sin(6.0f * 3.1415927f / 180.0f);
    const float c6 = std::cos(6.0f * 3.1415927f / 180.0f);
    const Point3f tilted{0.0f, s6, c6};  // 6 degrees from z, centroid offset along x keeps distances 0
    const Point3f along_x{5.0f, 0.0f, 0.0f};
    // Each case runs in both argument orders, so agreement must be symmetric. Normals scaled by 2
    // and -3 still agree. The distance limit is inclusive: 1.0 passes and 1.0001 fails. A zero
    // limit still accepts a centroid lying exactly on the plane.
    const AgreeCase cases[] = {
        {"opposite normals", kZ, kOrigin, {0.0f, 0.0f, -1.0f}, along_x, 5.0f, 0.09f, true},
        {"unnormalised normals", {0.0f, 0.0f, 2.0f}, kOrigin, {0.0f, 0.0f, -3.0f}, along_x, 5.0f, 0.09f, true},
        {"6 degrees vs 5", kZ, kOrigin, tilted, along_x, 5.0f, 0.09f, false},
        {"6 degrees vs 7", kZ, kOrigin, tilted, along_x, 7.0f, 0.09f, true},
        {"distance equal to threshold", kZ, kOrigin, kZ, {5.0f, 0.0f, 1.0f}, 5.0f, 1.0f, true},
        {"distance above threshold", kZ, kOrigin, kZ, {5.0f, 0.0f, 1.0001f}, 5.0f, 1.0f, false},
        {"zero threshold, same plane", kZ, kOrigin, kZ, along_x, 5.0f, 0.0f, true},
        {"zero threshold, off plane", kZ, kOrigin, kZ, {5.0f, 0.0f, 1e-6f}, 5.0f, 0.0f, false},
        {"NaN normal component", {kNaN, 0.0f, 1.0f}, kOrigin, kZ, along_x, 90.0f, 1e30f, false},
        {"NaN angle limit never rejects", kZ, kOrigin, kX, kOrigin, kNaN, 0.0f, true},
    };
    for (const AgreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // These regions have no members; planes_agree sees only their centroid and normal.
        const Region a = region_of({}, c.ca, c.na);
        const Region b = region_of({}, c.cb, c.nb);
        EXPECT_EQ(planes_agree(a, b, c.angle_deg, c.threshold), c.agree);
        EXPECT_EQ(planes_agree(b, a, c.angle_deg, c.threshold), c.agree);
    }
}

TEST(Reconciliation, PointClaimedByThreeChunksFormsThreePairs) {
    // Only the pair (0, 2) agrees; it is formed only if all three pairs of
    // point 0's claims are tested.
    const PointCloud cloud = plane_cloud(3);
    // Point 0 is claimed by three regions: z through the origin, x through the origin, and z
    // through (1, 0, 0). The first and third are the same plane, z = 0.
    ChunkRun run;
    run.add_chunk({0}, {region_of({0}, kOrigin, kZ)});
    run.add_chunk({1}, {region_of({0, 1}, kOrigin, kX)});
    run.add_chunk({2}, {region_of({0, 2}, Point3f{1.0f, 0.0f, 0.0f}, kZ)});
    Labels labels(3, -1);
    CollectedChunks got = collect_chunk_results(run.chunks, run.results, labels);
    const std::vector<Region> merged = merge_chunk_regions(got.regions, got.claims, MergeOptions{}, 0.03f, cloud, labels);
    EXPECT_EQ(merged.size(), 2u);
    // Point 2's home region 2 joined region 0, so point 2 takes label 0, and region 1 stays alone
    // as group 1.
    EXPECT_EQ(labels, (Labels{0, 1, 0}));
    Ids claims = got.claims.of(0);
    std::sort(claims.begin(), claims.end());
    EXPECT_EQ(claims, (Ids{0, 1, 2}));
}

TEST(Reconciliation, ExtraClaimsOfOnePointArePairedWithEachOther) {
    // Every point is claimed by three regions, one per chunk: the first claim
    // (chunk 0, a plane at right angles) agrees with neither extra claim, and
    // the two extra claims (chunks 1 and 2, one plane) agree. They are
    // recorded chunk after chunk, so the extras of one point lie apart and
    // are paired only if they are gathered into one list.
    const PointCloud cloud = plane_cloud(20);
    Ids all;
    for (std::uint64_t p = 0; p < 20; ++p) all.push_back(p);
    ChunkRun run;
    // Chunk 0's plane x = 0 is at right angles to the others, while chunks 1 and 2 both describe z
    // = 0 from different centroids.
    run.add_chunk({0, 1, 2, 3, 4, 5, 6}, {region_of(all, kOrigin, kX)});
    run.add_chunk({7, 8, 9, 10, 11, 12, 13}, {region_of(all, kOrigin, kZ)});
    run.add_chunk({14, 15, 16, 17, 18, 19}, {region_of(all, Point3f{3.0f, 1.0f, 0.0f}, kZ)});
    Labels labels(20, -1);
    CollectedChunks got = collect_chunk_results(run.chunks, run.results, labels);
    const std::vector<Region> merged = merge_chunk_regions(got.regions, got.claims, MergeOptions{}, 0.03f, cloud, labels);
    ASSERT_EQ(merged.size(), 2u);
    Labels want(20, 1);
    for (std::size_t p = 0; p < 7; ++p) want[p] = 0;
    // Points 0 to 6 are labelled by chunk 0's region, and points 7 to 19 by chunks 1 and 2, whose
    // regions merged into group 1.
    EXPECT_EQ(labels, want);
}

TEST(Reconciliation, RegionWithoutLabelledPointBecomesEmptyGroup) {
    const PointCloud cloud = plane_cloud(2);
    ChunkRun run;
    run.add_chunk({0, 1}, {region_of({0, 1}, kOrigin, kZ)});
    // With an empty core, this chunk's region labels no point, though its members still claim
    // points 0 and 1.
    run.add_chunk({}, {region_of({0, 1}, Point3f{3.0f, 3.0f, 3.0f}, kX)});
    Labels labels(2, -1);
    CollectedChunks got = collect_chunk_results(run.chunks, run.results, labels);
    const std::vector<Region> merged = merge_chunk_regions(got.regions, got.claims, MergeOptions{}, 0.03f, cloud, labels);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(labels, (Labels{0, 0}));
    // The memberless group is kept with centroid zero and normal (0, 0, 1), not the (3, 3, 3) and
    // x normal it was built with.
    EXPECT_TRUE(merged[1].members.empty());
    EXPECT_EQ(merged[1].centroid.x, 0.0f);
    EXPECT_EQ(merged[1].centroid.y, 0.0f);
    EXPECT_EQ(merged[1].centroid.z, 0.0f);
    EXPECT_EQ(merged[1].normal.x, 0.0f);
    EXPECT_EQ(merged[1].normal.y, 0.0f);
    EXPECT_EQ(merged[1].normal.z, 1.0f);
}

struct GroupCase {
    const char* name;
    const char* kinds;  // plane of each region: regions of the same kind agree
    std::vector<Ids> claims;
    bool enabled;
    Labels expect;
    std::size_t groups;
};

TEST(Reconciliation, GroupsNumberedBySmallestGlobalId) {
    const GroupCase cases[] = {
        {"{0,3} {1} {2}", "zxyz", {{3, 0}, {1}, {2}, {3}}, true, {0, 1, 2, 0}, 3},
        {"{0} {1,2} {3}", "zxxy", {{0}, {2, 1}, {2}, {3}}, true, {0, 1, 1, 2}, 3},
        {"{0,1,2} {3}", "zzzx", {{0, 1}, {1, 2}, {2}, {3}}, true, {0, 0, 0, 1}, 2},
        {"merging disabled", "zzzx", {{0, 1}, {1, 2}, {2}, {3}}, false, {0, 1, 2, 3}, 4},
    };
    const PointCloud cloud = plane_cloud(4);
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Region> regions;
        for (std::uint64_t g = 0; g < 4; ++g) {
            const float o = float(g);
            switch (c.kinds[g]) {
                // All z regions lie on z = 0, all x regions on x = 0 and the rest on y = 0 despite
                // different centroids, so regions of one kind agree.
                case 'z': regions.push_back(region_of({g}, {o, 0.0f, 0.0f}, kZ)); break;
                case 'x': regions.push_back(region_of({g}, {0.0f, o, 0.0f}, kX)); break;
                default: regions.push_back(region_of({g}, {o, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f})); break;
            }
        }
        // Claims are filled by hand for each point, without going through collection.
        ClaimTable claims(c.claims.size());
        for (std::size_t p = 0; p < c.claims.size(); ++p)
            for (std::uint64_t g : c.claims[p]) claims.add(p, g);
        // The initial labels equal the region ids, as if each point's home region were the one
        // holding it.
        Labels labels = {0, 1, 2, 3};
        MergeOptions o;
        o.enabled = c.enabled;
        const std::vector<Region> merged = merge_chunk_regions(regions, claims, o, 0.03f, cloud, labels);
        EXPECT_EQ(labels, c.expect);
        ASSERT_EQ(merged.size(), c.groups);
        // Every point must be a member of the group its label names.
        for (std::size_t p = 0; p < 4; ++p) EXPECT_TRUE(merged[std::size_t(labels[p])].members.contains(p));
    }
}
