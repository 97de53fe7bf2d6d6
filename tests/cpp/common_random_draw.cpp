#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "common/random_draw.hpp"

namespace {

// The first outputs of a default-seeded std::mt19937 (seed 5489).
constexpr std::uint64_t kOut[] = {3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u, 4161255391u,
                                  3922919429u, 949333985u,  2715962298u, 1323567403u};

struct DrawCase {
    std::uint64_t range;
    std::uint64_t expected;
    int outputs_used;
};

class DrawPosition : public ::testing::TestWithParam<DrawCase> {};

}  // namespace

TEST(DrawPosition, GeneratorIsTheStandardOne) {
    std::mt19937 gen;
    for (std::uint64_t v : kOut) EXPECT_EQ(gen(), v);
}

// Expected values follow the bit rule by hand from kOut: for R <= 2^32 one
// output masked to w = ceil(log2 R) bits; for larger R two outputs, the first
// giving floor(w/2) bits in the high position and the second the rest.
INSTANTIATE_TEST_SUITE_P(
    HandComputed, DrawPosition,
    ::testing::Values(
        DrawCase{1, 0, 0},                                   // no draw at all
        DrawCase{2, kOut[0] & 1u, 1},                        // w = 1
        DrawCase{10, kOut[1] & 15u, 2},                      // 12 >= 10 redrawn, then 6
        DrawCase{1000, kOut[0] & 1023u, 1},                  // 860
        DrawCase{(1ull << 31) + 1, kOut[1] & 0xFFFFFFFFu, 2},  // w = 32; the first is too big
        DrawCase{1ull << 32, kOut[0], 1},                    // w = 32: the whole output
        // w = 33: 16 + 17 bits; the first two pairs are >= R, the third is not.
        DrawCase{(1ull << 32) + 1, ((kOut[4] & 0xFFFFu) << 17) | (kOut[5] & 0x1FFFFu), 6},
        // w = 41: 20 + 21 bits.
        DrawCase{(1ull << 40) + 1, ((kOut[0] & 0xFFFFFu) << 21) | (kOut[1] & 0x1FFFFFu), 2},
        // w = 42: 21 + 21 bits.
        DrawCase{3ull * (1ull << 40) + 5, ((kOut[0] & 0x1FFFFFu) << 21) | (kOut[1] & 0x1FFFFFu), 2},
        // w = 64: two whole outputs; the first two pairs are >= R.
        DrawCase{(1ull << 63) + 1, (kOut[4] << 32) | kOut[5], 6},
        DrawCase{~0ull, (kOut[0] << 32) | kOut[1], 2}));

TEST_P(DrawPosition, FollowsTheBitRule) {
    const DrawCase& c = GetParam();
    std::mt19937 gen;
    EXPECT_EQ(draw_position(gen, c.range), c.expected);
    EXPECT_LT(c.expected, c.range);
    // The generator advanced by exactly the outputs the rule consumed.
    EXPECT_EQ(gen(), kOut[c.outputs_used]);
}

TEST(DrawPosition, StaysInRangeAndCoversSmallRanges) {
    std::mt19937 gen(123);
    for (std::uint64_t range : {3ull, 7ull, 33ull}) {
        std::vector<int> seen(range, 0);
        for (int k = 0; k < 2000; ++k) {
            const std::uint64_t v = draw_position(gen, range);
            ASSERT_LT(v, range);
            ++seen[v];
        }
        for (int s : seen) EXPECT_GT(s, 0);
    }
}
