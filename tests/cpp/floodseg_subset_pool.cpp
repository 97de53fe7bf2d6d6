// SubsetPool against an IndexSet copy of its universe with place bits beside
// it.

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/index_set.hpp"
#include "floodseg/subset_pool.hpp"

using namespace floodseg;

namespace {

// The reference: an IndexSet, and a bit per place that every insert of an
// item at that place sets and every removal clears (items may share a
// place), as the pool keeps its place bits.
struct PlacedSet {
    IndexSet set;
    std::vector<bool> by_place;
    const std::vector<std::uint32_t>& places;

    void mark(std::size_t key, bool present) {
        if (places[key] != SubsetPool::kNoPlace) by_place[places[key]] = present;
    }
    std::size_t size() const { return set.size(); }
    bool contains(std::size_t key) const { return set.contains(key); }
    bool insert(std::size_t key) {
        if (!set.insert(key)) return false;
        mark(key, true);
        return true;
    }
    bool erase(std::size_t key) {
        if (!set.erase(key)) return false;
        mark(key, false);
        return true;
    }
    std::size_t take_at(std::size_t position) {
        const std::size_t key = set.take_at(position);
        mark(key, false);
        return key;
    }
};

std::size_t places_end(const std::vector<std::uint32_t>& places) {
    std::size_t end = 0;
    for (std::uint32_t place : places)
        if (place != SubsetPool::kNoPlace) end = std::max<std::size_t>(end, place + std::size_t(1));
    return end;
}

}  // namespace

// A subset pool keeps the items, positions and take-at order of an IndexSet
// copy of its universe under the same operations, with the same membership
// and place bits as PlacedSet, and refuses items outside the universe. Its
// places are kept over their span when that is narrow next to the universe,
// sparsely when it is wide; both forms must give the same answers.
TEST(SubsetPool, BehavesAsACopyOfItsUniverse) {
    const std::size_t bound = 700;
    struct Case {
        const char* name;
        std::uint32_t stride;  // place of item i: (i / 2) * stride
        bool spanned;
    };
    for (const Case& test : {Case{"narrow span", 1, true}, Case{"wide span", 1000, false}}) {
        SCOPED_TRACE(test.name);
        std::mt19937 gen(13);
        std::vector<std::uint32_t> places(bound);
        for (std::size_t i = 0; i < bound; ++i)
            places[i] = i % 7 == 0 ? SubsetPool::kNoPlace : static_cast<std::uint32_t>(i / 2) * test.stride;
        IndexSet universe;
        for (std::size_t i = 0; i < bound; ++i)
            if (gen() % 3 != 0) universe.insert((i * 37) % bound);
        SubsetPool pool(universe, places.data());
        ASSERT_EQ(pool.span_place_bits() != nullptr, test.spanned);
        ASSERT_EQ(pool.place_bits() != nullptr, !test.spanned);
        PlacedSet ref{universe, std::vector<bool>(places_end(places), false), places};
        for (std::size_t key : universe) ref.mark(key, true);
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
        for (std::size_t k = 0; k < ref.size(); ++k) ASSERT_EQ(pool.at(k), ref.set.at(k));
        for (std::size_t key = 0; key < bound; ++key) {
            ASSERT_EQ(pool.contains(key), ref.contains(key));
            if (places[key] != SubsetPool::kNoPlace) {
                ASSERT_EQ(pool.contains_place(places[key]), static_cast<bool>(ref.by_place[places[key]]));
            }
        }
        std::size_t outside = 0;
        while (universe.contains(outside)) ++outside;
        EXPECT_THROW(pool.insert(outside), std::logic_error);
        const IndexSet released = pool.release();
        EXPECT_EQ(released.items(), ref.set.items());
        EXPECT_TRUE(pool.empty());
    }
    EXPECT_FALSE(SubsetPool(IndexSet()).contains_place(0));
}
