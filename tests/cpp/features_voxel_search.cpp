// Voxel quantisation, key and both box walks of the radius search.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "features/float_args.hpp"
#include "features/radius_search.hpp"
#include "features/voxel_hash.hpp"

using namespace features;

namespace {

// kMin is the one value quantise_product is expected to give for any input it cannot place, and
// both bounds serve as corner coordinates at the very ends of the 64-bit range.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Records only the row each neighbour callback reports, in call order, so two searches can be
// compared by their row sequences.
struct Visited {
    std::vector<std::uint32_t> rows;
    void operator()(std::uint32_t row, float, float, float) { rows.push_back(row); }
};

// Reduces found entries to their voxel coordinates, order kept, so a result can be compared
// against a literal list.
std::vector<VoxelCoord> coords_of(const std::vector<const VoxelEntry*>& entries) {
    std::vector<VoxelCoord> out;
    for (const VoxelEntry* e : entries) out.push_back(e->first);
    return out;
}

}  // namespace

// Pins the mixer, the key of a quantised point and the key of an integer coordinate to fixed
// values, so a change to any step of key derivation shows up here.
TEST(FeaturesVoxelKey, SplitMixCheckValue) {
    EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(voxel_key(0.0f, 0.0f, 0.0f, 1.0f), 12602013688293056589ull);
    EXPECT_EQ(VoxelCoordHash::key(VoxelCoord{3, -1, 4}), 7887627867939798149ull);
}

TEST(FeaturesVoxelKey, QuantiseRangeEdges) {
    const double inf = std::numeric_limits<double>::infinity();
    const double two63 = 9223372036854775808.0;
    // Every non-finite product, inf times zero included, and every product at or past plus or
    // minus 2^63 gives kMin; -2^63 equals kMin itself, so the lower bound reads the same either
    // way.
    EXPECT_EQ(quantise_product(std::nan(""), 1.0), kMin);
    EXPECT_EQ(quantise_product(inf, 1.0), kMin);
    EXPECT_EQ(quantise_product(-inf, 1.0), kMin);
    EXPECT_EQ(quantise_product(inf, 0.0), kMin);
    EXPECT_EQ(quantise_product(two63, 1.0), kMin);
    EXPECT_EQ(quantise_product(-two63, 1.0), kMin);
    EXPECT_EQ(quantise_product(-two63 - 4096.0, 1.0), kMin);
    // Doubles just below 2^63 are 1024 apart, so 2^63 - 1024 is the largest product in range and
    // converts exactly to kMax - 1023.
    EXPECT_EQ(quantise_product(two63 - 1024.0, 1.0), kMax - 1023);
    // -2.5 gives -3: the product is floored, not truncated toward zero, so negative coordinates
    // fall in the voxel below.
    EXPECT_EQ(quantise_product(-2.5, 1.0), -3);
    EXPECT_EQ(quantise_product(5.0, 0.0), 0);
}

TEST(FeaturesFloatArgs, NarrowsToNearestWithoutOverflow) {
    const double fmax = std::numeric_limits<float>::max();
    const float finf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(narrow_to_float(0.1), 0.1f);
    EXPECT_EQ(narrow_to_float(fmax), std::numeric_limits<float>::max());
    // Floats near the top are 2^104 apart: adding 2^102 stays below the halfway point and rounds
    // back to float max, while adding 2^103 lands exactly on it and, float max having an odd
    // significand, rounds up to infinity.
    EXPECT_EQ(narrow_to_float(fmax + std::ldexp(1.0, 102)), std::numeric_limits<float>::max());
    EXPECT_EQ(narrow_to_float(fmax + std::ldexp(1.0, 103)), finf);
    EXPECT_EQ(narrow_to_float(1e300), finf);
    EXPECT_EQ(narrow_to_float(-1e300), -finf);
    EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
}

TEST(FeaturesVoxelHash, RejectsRowsBeyondTheCoordinates) {
    const std::vector<float> xyz = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    const VoxelHashIndex index = compute_voxel_hash(CoordRows{xyz.data(), 3}, 1.0f);
    EXPECT_EQ(index.row_end, 3u);
    // row_end is 3 from the build, so a search through coordinates that hold only 2 rows throws.
    EXPECT_THROW(collect_radius_neighbors(index, CoordRows{xyz.data(), 2}, 5.0f, QueryPoint{0, 0, 0}, 1.0f),
                 std::runtime_error);
    // With equal row counts the search runs; all three points lie within 5 of the origin, the
    // farthest at sqrt(12), about 3.46.
    EXPECT_EQ(collect_radius_neighbors(index, CoordRows{xyz.data(), 3}, 5.0f, QueryPoint{0, 0, 0}, 1.0f).size(), 3u);
    EXPECT_THROW(require_indexable_rows(kMaxIndexedRows + 1), std::runtime_error);
    EXPECT_NO_THROW(require_indexable_rows(kMaxIndexedRows));
}

// The lookup walk and both scans must list the same voxels in the same order.
TEST(FeaturesRadiusSearch, ScanMatchesLookupWalk) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> coord(-2.0f, 2.0f);
    std::vector<float> xyz(3 * 2000);
    for (float& v : xyz) v = coord(gen);
    const CoordRows coords{xyz.data(), 2000};
    std::size_t listed = 0;
    for (float s : {0.05f, 0.3f, 1.0f}) {
        const VoxelHashIndex index = compute_voxel_hash(coords, 1.0f / s);
        std::vector<const VoxelEntry*> ordered;
        // The ordered list is built once per index and shared by all 50 queries at that scale.
        voxels_in_order(index, ordered);
        for (int k = 0; k < 50; ++k) {
            const QueryPoint q{coord(gen), coord(gen), coord(gen)};
            // Radii run from 0.1 to 1.08, so at s = 0.05 a box spans roughly 5 to 44 voxels per
            // axis.
            const float r = 0.1f + 0.02f * static_cast<float>(k);
            VoxelBox box;
            ASSERT_TRUE(radius_query_box(index, r, q, s, box));
            std::vector<const VoxelEntry*> by_lookup;
            std::vector<const VoxelEntry*> by_scan;
            std::vector<const VoxelEntry*> in_order;
            occupied_by_lookup(index, box, by_lookup);
            occupied_by_scan(index, box, by_scan);
            occupied_in_order(ordered, box, in_order);
            EXPECT_EQ(by_lookup, by_scan);
            EXPECT_EQ(by_lookup, in_order);
            // Besides agreeing, the lists must come in ascending voxel-coordinate order.
            EXPECT_TRUE(std::is_sorted(by_lookup.begin(), by_lookup.end(),
                                       [](const VoxelEntry* a, const VoxelEntry* b) { return a->first < b->first; }));
            listed += by_lookup.size();
        }
    }
    EXPECT_GT(listed, 1000u);
}

// A scratch reused across queries and indices gives what a fresh one gives.
TEST(FeaturesRadiusSearch, ReusedScratchFollowsTheBoxAndTheIndex) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> coord(0.0f, 1.0f);
    std::vector<float> xyz(3 * 500);
    for (float& v : xyz) v = coord(gen);
    const CoordRows coords{xyz.data(), 500};
    const VoxelHashIndex coarse = compute_voxel_hash(coords, 10.0f);
    // A second index built from the same rows, so the scratch also meets a change of index whose
    // contents are unchanged.
    const VoxelHashIndex coarse_copy = compute_voxel_hash(coords, 10.0f);
    // Boxes of 301^3 positions over 500 voxels: served by the scans.
    const VoxelHashIndex fine = compute_voxel_hash(coords, 1000.0f);
    RadiusScratch reused;
    reused.keep_ordered = true;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < 600; ++i) {
        const std::size_t row = i / 4;  // repeats each box
        const QueryPoint q{coords.x(row), coords.y(row), coords.z(row)};
        // For i = 0..5 rows are 0,0,0,0,1,1 and picks 0,0,1,1,2,2: each query repeats once on one
        // index, then the index changes under the same row or the next.
        const int pick = static_cast<int>((i / 2) % 3);
        const VoxelHashIndex& index = pick == 0 ? coarse : (pick == 1 ? coarse_copy : fine);
        // s is the reciprocal of the picked index's scale, 0.1 for 10 and 0.001 for 1000.
        const float s = pick == 2 ? 0.001f : 0.1f;
        Visited with_reused;
        for_each_radius_neighbor(index, coords, 0.15f, q, s, reused, with_reused);
        const std::vector<std::uint32_t> fresh = collect_radius_neighbors(index, coords, 0.15f, q, s);
        ASSERT_EQ(with_reused.rows, fresh);
        listed += fresh.size();
    }
    EXPECT_GT(listed, 2000u);
}

TEST(FeaturesRadiusSearch, LookupWalkStopsAtInt64Max) {
    VoxelHashIndex index;
    index.voxels[VoxelCoord{kMax, kMax, kMax}].push_back(0);
    index.voxels[VoxelCoord{kMax - 1, kMax, kMax - 1}].push_back(1);
    index.row_end = 2;
    // The box reaches kMax on every axis, so the walk must finish at the last coordinate without
    // stepping past it; the two occupied voxels come back in ascending order.
    const VoxelBox box{VoxelCoord{kMax - 1, kMax - 1, kMax - 1}, VoxelCoord{kMax, kMax, kMax}};
    std::vector<const VoxelEntry*> found;
    occupied_by_lookup(index, box, found);
    EXPECT_EQ(coords_of(found), (std::vector<VoxelCoord>{{kMax - 1, kMax, kMax - 1}, {kMax, kMax, kMax}}));
}

TEST(FeaturesRadiusSearch, BoxPositionsOfTheWholeRangeIsFinite) {
    const VoxelBox whole{VoxelCoord{kMin, kMin, kMin}, VoxelCoord{kMax, kMax, kMax}};
    // The full range holds (2^64)^3, about 6.3e57, positions, more than any integer type can
    // count, so the count comes back as a finite double.
    const double n = box_positions(whole);
    EXPECT_TRUE(std::isfinite(n));
    EXPECT_GT(n, 1e57);
    // Bounds are inclusive: 3 x 1 x 2 = 6 positions.
    EXPECT_EQ(box_positions(VoxelBox{VoxelCoord{-1, 0, 5}, VoxelCoord{1, 0, 6}}), 6.0);
}
