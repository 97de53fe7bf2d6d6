// The bit sets against single bits held in std::vector<bool>: run reads and
// writes at every offset, spans and their surroundings, range tests, and the
// memory a sparse set holds.

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/bit_sets.hpp"

using namespace floodseg;

// Ranges within one word, across words and across the sparse blocks (1024
// keys each), with blocks that were never written between them.
TEST(SparseBits, AnyInExceptLooksOnlyInsideTheRange) {
    SparseBits set, except;
    for (std::size_t k : {5u, 63u, 64u, 130u, 299u, 1023u, 5000u}) set.insert(k);
    except.insert(64);
    except.insert(5000);
    struct Case {
        std::size_t first, last;
        bool any;
    };
    const Case cases[] = {{0, 5, false},      {0, 6, true},         {6, 63, false},      {63, 64, true},
                          {64, 65, false},    {64, 130, false},     {64, 131, true},     {131, 299, false},
                          {131, 300, true},   {7, 7, false},        {300, 1023, false},  {300, 1024, true},
                          {1024, 6000, false}, {1000, 2048, true}, {4000, 5001, false}, {2048, 4096, false}};
    for (const Case& c : cases) EXPECT_EQ(set.any_in_except(c.first, c.last, except), c.any) << c.first << ".." << c.last;
    // An empty exception set excludes nothing.
    SparseBits none;
    EXPECT_TRUE(set.any_in_except(4096, 6000, none));
}

// Run reads of SparseBits at every start and width against single-bit
// tests: within a word, from the upper half of a word into the next, and
// across a block boundary into a block that was never written and one that
// was.
TEST(SparseBits, RunReadsMatchSingleBits) {
    std::mt19937 gen(3);
    for (const std::size_t base : {std::size_t(0), SparseBits::kBlockKeys - 64, std::size_t(1) << 31}) {
        for (const bool next_block_written : {false, true}) {
            SparseBits bits;
            std::vector<bool> ref(192, false);
            for (std::size_t k = 0; k < 192; ++k) {
                if (!next_block_written && base + k >= SparseBits::kBlockKeys && base < SparseBits::kBlockKeys)
                    continue;
                if (gen() % 2 == 0) continue;
                bits.insert(base + k);
                ref[k] = true;
            }
            for (std::size_t first = 0; first < 160; ++first) {
                for (unsigned n = 1; n <= 32; ++n) {
                    std::uint32_t want = 0;
                    for (unsigned k = 0; k < n; ++k) want |= static_cast<std::uint32_t>(ref[first + k]) << k;
                    ASSERT_EQ(bits.bits_at(base + first, n), want) << base << "+" << first << " width " << n;
                }
            }
        }
    }
}

// Run writes at every offset within and across words and blocks set exactly
// the bits given, and erases undo single bits.
TEST(SparseBits, RunWritesMatchSingleBits) {
    std::mt19937 gen(5);
    const std::size_t span = 3 * SparseBits::kBlockKeys;
    for (int trial = 0; trial < 300; ++trial) {
        SparseBits bits;
        std::vector<bool> ref(span, false);
        for (int k = 0; k < 40; ++k) {
            const unsigned n = 1 + gen() % 32;
            const std::size_t first = gen() % (span - n + 1);
            const std::uint32_t add = static_cast<std::uint32_t>(gen()) & ((n == 32 ? 0u : (1u << n)) - 1u);
            bits.insert_bits_at(first, add);
            for (unsigned b = 0; b < n; ++b)
                if ((add >> b) & 1u) ref[first + b] = true;
            const std::size_t gone = gen() % span;
            EXPECT_EQ(bits.erase(gone), static_cast<bool>(ref[gone]));
            ref[gone] = false;
        }
        for (std::size_t key = 0; key < span; ++key) ASSERT_EQ(bits.contains(key), ref[key]) << key;
    }
}

// A span set answers as single bits would, for keys inside its span and
// around it (which read as absent): single and run reads and writes, erases,
// and any_in_except over ranges that start or end outside the span.
TEST(SpanBits, MatchesSingleBitsInsideAndAroundTheSpan) {
    std::mt19937 gen(17);
    constexpr std::size_t kMargin = 150;
    for (const std::size_t first : {std::size_t(0), std::size_t(37), std::size_t(640), (std::size_t(1) << 31) + 5}) {
        for (const std::size_t length : {std::size_t(1), std::size_t(63), std::size_t(300)}) {
            SCOPED_TRACE(testing::Message() << first << " + " << length);
            const std::size_t last = first + length;
            const std::size_t lo = first > kMargin ? first - kMargin : 0, hi = last + kMargin;
            SpanBits bits(first, last), except(first, last);
            ASSERT_TRUE(bits.same_span(except));
            std::vector<bool> ref(hi - lo, false), ref_except(hi - lo, false);
            for (int k = 0; k < 60; ++k) {
                const std::size_t key = first + gen() % length;
                EXPECT_EQ(bits.insert(key), !ref[key - lo]);
                ref[key - lo] = true;
                const unsigned n = 1 + gen() % 32;
                const std::size_t run = first + gen() % length;
                const std::size_t room = std::min<std::size_t>(n, last - run);
                const std::uint32_t add = static_cast<std::uint32_t>(gen()) & ((room == 32 ? 0u : (1u << room)) - 1u);
                except.insert_bits_at(run, add);
                for (unsigned b = 0; b < room; ++b)
                    if ((add >> b) & 1u) ref_except[run - lo + b] = true;
                const std::size_t gone = lo + gen() % (hi - lo);
                EXPECT_EQ(bits.erase(gone), static_cast<bool>(ref[gone - lo]));
                ref[gone - lo] = false;
            }
            for (std::size_t key = lo; key < hi; ++key) {
                ASSERT_EQ(bits.contains(key), ref[key - lo]) << key;
                ASSERT_EQ(except.contains(key), ref_except[key - lo]) << key;
            }
            for (std::size_t at = lo; at + 32 <= hi; ++at) {
                for (unsigned n = 1; n <= 32; ++n) {
                    std::uint32_t want = 0;
                    for (unsigned k = 0; k < n; ++k) want |= static_cast<std::uint32_t>(ref[at - lo + k]) << k;
                    ASSERT_EQ(bits.bits_at(at, n), want) << at << " width " << n;
                }
            }
            for (int trial = 0; trial < 2000; ++trial) {
                std::size_t a = lo + gen() % (hi - lo), b = lo + gen() % (hi - lo + 1);
                if (a > b) std::swap(a, b);
                bool want = false;
                for (std::size_t key = a; key < b; ++key) want = want || (ref[key - lo] && !ref_except[key - lo]);
                ASSERT_EQ(bits.any_in_except(a, b, except), want) << "[" << a << ", " << b << ")";
            }
            SpanBits cleared;
            cleared.clear_to_span_of(bits);
            EXPECT_TRUE(cleared.same_span(bits));
            EXPECT_FALSE(cleared.any_in_except(lo, hi, except));
        }
    }
}

// A set holds blocks only where its keys lie: a thousand keys near 2^31 cost
// what they cost near 0, and bytes_after_insert foretells every growth.
TEST(SparseBits, MemoryFollowsTheKeysNotTheirSize) {
    SparseBits low, high;
    for (std::size_t k = 0; k < 1000; ++k) {
        for (auto* set : {&low, &high}) {
            const std::size_t key = (set == &high ? std::size_t(1) << 31 : 0) + 3 * k;
            const std::size_t expected = set->bytes_after_insert(key);
            set->insert(key);
            ASSERT_EQ(set->bytes(), expected) << key;
        }
    }
    EXPECT_EQ(low.bytes(), high.bytes());
    EXPECT_LT(high.bytes(), 4096u);
}

// Keys past the words held read and erase as absent; growing the bound keeps
// the members.
TEST(IndexBits, KeysPastTheBoundAreAbsent) {
    IndexBits bits(100);
    EXPECT_TRUE(bits.insert(99));
    EXPECT_FALSE(bits.insert(99));
    for (const std::size_t key : {std::size_t(128), std::size_t(1000)}) {
        EXPECT_FALSE(bits.contains(key)) << key;
        EXPECT_FALSE(bits.erase(key)) << key;
    }
    bits.reserve_bound(1001);
    EXPECT_TRUE(bits.contains(99));
    EXPECT_TRUE(bits.insert(1000));
    EXPECT_TRUE(bits.erase(99));
    EXPECT_FALSE(bits.contains(99));
    EXPECT_TRUE(bits.contains(1000));
}
