#pragma once
// Which regions touch, and how often: the contact scan over a KD-tree.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/point_cloud.hpp"

namespace patchweld {

// The label values of two touching regions, first < second.
struct LabelPair {
    std::int32_t first;
    std::int32_t second;

    bool operator==(const LabelPair& o) const { return first == o.first && second == o.second; }
};

struct LabelPairHash {
    std::size_t operator()(const LabelPair& p) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(p.first) << 32) +
                                        static_cast<std::uint32_t>(p.second));
    }
};

using ContactMap = std::unordered_map<LabelPair, std::int32_t, LabelPairHash>;

// Counts are int32; a pair with more contacts than that stays at the maximum
// instead of overflowing.
inline void saturating_increment(std::int32_t& count) {
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
}

inline std::int32_t saturating_count(std::size_t n) {
    const auto cap = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(n < cap ? n : cap);
}

// Radius query around every labelled point (radius value `radius_sq`, exact,
// unsorted) and one count per neighbour of another region, so each contact is
// counted from both sides. The queries run in a spatially coherent order over
// a tree of the labelled finite points; the counts do not depend on it.
// `cancel_requested`, when set, is polled at every 10000th of the N scan steps;
// returns false when it answered true (contacts are then partial).
bool scan_contacts(const std::vector<Point3f>& points, const std::vector<std::int32_t>& labels,
                   float radius_sq, const std::function<bool()>& cancel_requested, ContactMap& contacts);

}  // namespace patchweld
