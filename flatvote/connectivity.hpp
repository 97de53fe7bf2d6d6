#pragma once

#include <cstdint>
#include <vector>

#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"

namespace flatvote {

// The largest connected part of the point set `members` (point rows of the
// tree's cloud, ascending), two members being linked when one is a radius
// neighbour of the other under `radius_value`. Components are grown
// breadth-first from the members in their given order; the result lists the
// points in discovery order. On equal sizes the component found first wins.
std::vector<std::uint64_t> largest_connected_component(const PointCloudKDTree& tree,
                                                       const std::vector<std::uint64_t>& members,
                                                       float radius_value);

// The same search, prepared once for a tree and run for many member sets.
// Each node knows whether members not yet reached lie below it, so the
// radius walks leave out subtrees with none: a point there could not join
// the component, so the points that do join, and their order, are unchanged.
// Holds about 40 bytes per tree node and 9 per cloud point.
class ComponentSearch {
public:
    explicit ComponentSearch(const PointCloudKDTree& tree);

    std::vector<std::uint64_t> largest(const std::vector<std::uint64_t>& members, float radius_value);

    // Marks `row` reached and takes it off its nodes' open counts.
    void reach(std::uint64_t row);

private:
    const PointCloudKDTree& tree_;
    FlatKdTree flat_;
    std::vector<std::uint32_t> parent_;      // per node; the root's is itself
    std::vector<std::uint32_t> leaf_of_;     // per tree position
    std::vector<std::uint32_t> pos_of_row_;  // per cloud row; kNoPosition outside the tree
    // Per leaf: its members not yet reached; per inner node: its children
    // with a count above zero. Zero means nothing below is left to reach.
    std::vector<std::uint32_t> open_;
    std::vector<std::uint8_t> state_;        // per cloud row
    friend class ComponentWalker;
};

}  // namespace flatvote
