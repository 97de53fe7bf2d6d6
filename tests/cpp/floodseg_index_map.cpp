// IndexMap against std::unordered_map: probe runs, wrap-around, backward
// shifts and the narrow key type.

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/index_map.hpp"

using floodseg::IndexMap;

namespace {

// Gathers a map's entries through for_each into an unordered_map so that two maps compare equal
// whatever their internal order; values widen to uint64_t, so the 32-bit map compares against the
// same reference type.
template <class Map>
std::unordered_map<std::size_t, std::uint64_t> contents(const Map& m) {
    std::unordered_map<std::size_t, std::uint64_t> out;
    m.for_each([&](std::size_t k, const auto& v) { out.emplace(k, v); });
    return out;
}

// Random inserts, overwrites and erases against std::unordered_map. Small key
// ranges force long probe runs, wrap-around and backward shifts.
template <class Map>
void check_against_reference() {
    using Value = std::remove_reference_t<decltype(*std::declval<Map&>().find(0))>;
    // Each key range seeds its own generator with its value, so a failing range replays exactly;
    // ranges 8 and 40 keep few live keys and many collisions.
    for (std::size_t key_range : {8u, 40u, 1000u, 100000u}) {
        std::mt19937 gen(static_cast<unsigned>(key_range));
        Map m;
        std::unordered_map<std::size_t, std::uint64_t> ref;
        for (int step = 0; step < 20000; ++step) {
            const std::size_t key = gen() % key_range;
            const Value value = static_cast<Value>(gen());
            switch (gen() % 4) {
                case 0:
                    // set returns true only for a new key, so count must be read before ref[key]
                    // inserts it.
                    ASSERT_EQ(m.set(key, value), ref.count(key) == 0);
                    ref[key] = value;
                    break;
                case 1:
                    // try_insert leaves an existing value alone, which is what emplace's second
                    // reports.
                    ASSERT_EQ(m.try_insert(key, value), ref.emplace(key, value).second);
                    break;
                case 2:
                    ASSERT_EQ(m.erase(key), ref.erase(key) == 1);
                    break;
                default:
                    // A missing key first gets a value-initialised entry; the cast makes the
                    // reference wrap like a 32-bit Value would, e.g. 0xFFFFFFFF + 1 gives 0.
                    m[key] += 1;
                    ref[key] = static_cast<Value>(ref[key] + 1);
            }
            ASSERT_EQ(m.size(), ref.size());
            // The probe is drawn apart from the key just changed, so lookups also cover untouched
            // and absent keys.
            const std::size_t probe = gen() % key_range;
            const Value* found = m.find(probe);
            ASSERT_EQ(found != nullptr, ref.count(probe) == 1);
            if (found) {
                ASSERT_EQ(*found, ref[probe]);
            }
        }
        EXPECT_EQ(contents(m), ref);
    }
}

}  // namespace

TEST(IndexMap, MatchesReferenceUnderRandomOperations) {
    check_against_reference<IndexMap<std::uint64_t>>();
    // The index sets' kind: blocks of consecutive keys, 32-bit keys and values.
    check_against_reference<IndexMap<std::uint32_t, true, std::uint32_t>>();
}

TEST(IndexMap, NarrowKeysRejectWhatTheyCannotHold) {
    IndexMap<std::uint32_t, true, std::uint32_t> m;
    // wide is 2^32; wide + 7 would land on key 7 if cut to 32 bits, so find and erase must miss it
    // rather than hit 7.
    const std::size_t wide = std::size_t(1) << 32;
    m.set(7, 1);
    EXPECT_EQ(m.find(wide + 7), nullptr);
    EXPECT_FALSE(m.erase(wide + 7));
    EXPECT_THROW(m.set(wide + 7, 2), std::length_error);
    EXPECT_THROW(m.set(0xFFFFFFFFu, 2), std::length_error);
    // The refused calls leave key 7's value and the size as they were.
    EXPECT_EQ(*m.find(7), 1u);
    EXPECT_EQ(m.size(), 1u);
}

TEST(IndexMap, EmptyMapAnswersWithoutStorage) {
    IndexMap<int> m;
    EXPECT_EQ(m.find(3), nullptr);
    EXPECT_FALSE(m.erase(3));
    EXPECT_TRUE(m.empty());
    // reserve adds no entries.
    m.reserve(100);
    EXPECT_FALSE(m.contains(0));
    m.set(0, 5);
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_FALSE(m.contains(0));
}

// Erasing in random order from a table near its load limit: after every
// backward shift each remaining key is still found with its value.
TEST(IndexMap, EraseKeepsEveryRemainingKeyReachable) {
    for (std::size_t n : {10u, 21u, 42u, 700u}) {
        IndexMap<std::size_t> m;
        std::vector<std::size_t> keys;
        // The k << 33 term sets bits above bit 32, so these keys are wide.
        for (std::size_t k = 0; k < n; ++k) keys.push_back(k * 7919 + (k << 33));
        for (std::size_t k : keys) m.set(k, k + 1);
        std::mt19937 gen(static_cast<unsigned>(n));
        std::shuffle(keys.begin(), keys.end(), gen);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ASSERT_TRUE(m.erase(keys[i]));
            ASSERT_FALSE(m.contains(keys[i]));
            // Every key not yet erased is checked after each erase: for n = 700 that is 244,650
            // lookups.
            for (std::size_t j = i + 1; j < keys.size(); ++j) ASSERT_EQ(*m.find(keys[j]), keys[j] + 1);
        }
        EXPECT_TRUE(m.empty());
    }
}
