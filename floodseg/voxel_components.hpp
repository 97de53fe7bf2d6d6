#pragma once
// Splits a set of point indices into the groups that hang together on a
// regular cell grid (26-neighbourhood).

#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/index_set.hpp"

namespace floodseg {

// Every index of `indices` ends in exactly one returned component; none is
// empty. The cell edge is the spacing times 1.1547 (rounded once to float).
// Component order is unspecified. A point with a non-finite coordinate has no
// cell and forms a component of its own.
std::vector<IndexSet> voxel_connected_components(const std::vector<Point3f>& points, IndexSet indices,
                                                 float spacing);

}  // namespace floodseg
