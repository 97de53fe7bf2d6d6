#pragma once
// The scatter matrix offsets^T * offsets of a radius neighbourhood's offsets
// (gathered by collect_radius_offsets in the order an exact unsorted radius
// query lists its results), summed in exactly the order Eigen's dense product
// uses for a k x 3 table.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"

namespace flatvote {

// Equal, bit for bit, to `m.transpose() * m` for the k x 3 Eigen::MatrixXf m
// whose columns are the offsets' x, y and z.
Eigen::Matrix3f offset_scatter(const OffsetColumns& offsets);

}  // namespace flatvote
