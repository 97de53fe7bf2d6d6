/*
 * Forwards the offset columns to column_scatter_product to form their 3x3 scatter.
 */
#include "flatvote/neighbour_offsets.hpp"

#include "common/scatter_product.hpp"

namespace flatvote {

Eigen::Matrix3f offset_scatter(const OffsetColumns& offsets) {
    return column_scatter_product(offsets.x(), offsets.y(), offsets.z(), offsets.size());
}

}  // namespace flatvote
