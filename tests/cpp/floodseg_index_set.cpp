// IndexSet against std::unordered_set, and its order under erases while
// walking by position.

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/index_set.hpp"

using floodseg::IndexSet;

TEST(IndexSet, MatchesReferenceAndKeepsItemsDense) {
    std::mt19937 gen(11);
    IndexSet s;
    std::unordered_set<std::size_t> ref;
    for (int step = 0; step < 30000; ++step) {
        const std::size_t key = gen() % 500;
        if (gen() % 3 == 0) {
            ASSERT_EQ(s.erase(key), ref.erase(key) == 1);
        } else {
            ASSERT_EQ(s.insert(key), ref.insert(key).second);
        }
        ASSERT_EQ(s.size(), ref.size());
        ASSERT_EQ(s.contains(key), ref.count(key) == 1);
    }
    std::unordered_set<std::size_t> items(s.begin(), s.end());
    EXPECT_EQ(items.size(), s.size());
    EXPECT_EQ(items, ref);
    for (std::size_t pos = 0; pos < s.size(); ++pos) EXPECT_TRUE(ref.count(s.at(pos)));
}

// erase() moves the last item into the hole: a walk by position that erases
// the current item looks at the same position again and so visits every item.
TEST(IndexSet, EraseWhileWalkingByPositionVisitsEveryItem) {
    IndexSet s;
    for (std::size_t k = 0; k < 100; ++k) s.insert(k * 3);
    std::vector<std::size_t> visited;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t item = s.at(pos);
        visited.push_back(item);
        if (item % 2 == 0) {
            EXPECT_EQ(s.take_at(pos), item);
        } else {
            ++pos;
        }
    }
    std::sort(visited.begin(), visited.end());
    ASSERT_EQ(visited.size(), 100u);
    for (std::size_t k = 0; k < 100; ++k) EXPECT_EQ(visited[k], k * 3);
    EXPECT_EQ(s.size(), 50u);
    for (std::size_t item : s) EXPECT_EQ(item % 2, 1u);
}

TEST(IndexSet, CopyIsIndependent) {
    IndexSet a;
    for (std::size_t k = 0; k < 10; ++k) a.insert(k);
    IndexSet b = a;
    b.erase(3);
    b.insert(42);
    EXPECT_TRUE(a.contains(3));
    EXPECT_FALSE(a.contains(42));
    EXPECT_EQ(a.size(), 10u);
    EXPECT_TRUE(b.contains(42));
    EXPECT_FALSE(b.contains(3));
}
