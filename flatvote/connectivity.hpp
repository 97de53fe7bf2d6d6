#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace flatvote
