/*
 * Checks the parameter-estimation helpers one at a time with fixed inputs: rounding a float to a
 * count, taking a median in place, turning a cosine into an angle, and drawing a seeded shuffled
 * sample.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/parameter_estimation.hpp"

using namespace floodseg;

// Halves round away from zero (3.5 to 4 and 4.5 to 5, not to even). NaN and negatives give 0.
// Infinity, 1e30 and 2^64 saturate at the uint64 maximum, while 2^63 is exactly representable and
// converts unchanged.
TEST(EstimateHelpers, RoundToCountHalvesAwayAndGuardsTheConversion) {
    EXPECT_EQ(round_to_count(3.0f), 3u);
    EXPECT_EQ(round_to_count(3.5f), 4u);
    EXPECT_EQ(round_to_count(4.5f), 5u);
    EXPECT_EQ(round_to_count(4.49f), 4u);
    EXPECT_EQ(round_to_count(16777216.0f), 16777216u);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(round_to_count(std::nanf("")), 0u);
    EXPECT_EQ(round_to_count(-2.0f), 0u);
    EXPECT_EQ(round_to_count(std::numeric_limits<float>::infinity()), max);
    EXPECT_EQ(round_to_count(1e30f), max);
    EXPECT_EQ(round_to_count(18446744073709551616.0f), max);
    EXPECT_EQ(round_to_count(9223372036854775808.0f), 9223372036854775808ull);
}

TEST(EstimateHelpers, MedianOddEvenEmpty) {
    std::vector<float> empty;
    // An empty input gives 0 rather than failing.
    EXPECT_EQ(median_in_place(empty), 0.0f);
    std::vector<float> odd = {5.0f, 1.0f, 4.0f, 2.0f, 3.0f};
    EXPECT_EQ(median_in_place(odd), 3.0f);
    std::vector<float> even = {8.0f, 1.0f, 4.0f, 3.0f};
    // Even counts average the two middle values: sorted {1, 3, 4, 8} gives (3 + 4) / 2 = 3.5.
    EXPECT_EQ(median_in_place(even), 3.5f);
}

TEST(EstimateHelpers, AlphaClampsTheCosine) {
    // The cosine these inputs give is clamped to -1 before acos, so the angle is exactly π.
    EXPECT_EQ(alpha_radians(100, 3.0f), std::acos(-1.0f));
}

TEST(EstimateHelpers, ShuffledSampleIsAPrefixOfOnePermutation) {
    // Drawing all 1000 of 1000 must give a permutation, so each value is below 1000 and appears
    // once.
    const std::vector<std::uint32_t> all = shuffled_sample(1000, 1000, 17);
    std::vector<bool> seen(1000, false);
    for (std::uint32_t v : all) {
        ASSERT_LT(v, 1000u);
        EXPECT_FALSE(seen[v]);
        seen[v] = true;
    }
    const std::vector<std::uint32_t> head = shuffled_sample(1000, 10, 17);
    // The same seed with a smaller count gives the first entries of the full draw, while another
    // seed gives a different head.
    EXPECT_EQ(head, std::vector<std::uint32_t>(all.begin(), all.begin() + 10));
    EXPECT_NE(head, shuffled_sample(1000, 10, 18));
    EXPECT_EQ(shuffled_sample(1, 1, 5), std::vector<std::uint32_t>{0});
}
