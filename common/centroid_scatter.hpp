#pragma once
// The centroid of a set of points and the scatter of their offsets from it,
// the first step of every least-squares plane fit.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "common/point_cloud.hpp"
#include "common/scatter_product.hpp"

struct CentroidScatter {
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
};

// For the points points[i], i in `rows` (a non-empty range of indices with
// size()): the centroid, each coordinate summed in float in the order of
// `rows` and divided by the count, and the scatter of the offsets p -
// centroid as column_scatter_product sums them.
template <class Rows>
CentroidScatter centroid_scatter(const std::vector<Point3f>& points, const Rows& rows) {
    const std::size_t n = rows.size();
    Eigen::MatrixXf a(static_cast<Eigen::Index>(n), 3);
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    Eigen::Index row = 0;
    for (const auto i : rows) {
        const Point3f& p = points[static_cast<std::size_t>(i)];
        a(row, 0) = p.x;
        a(row, 1) = p.y;
        a(row, 2) = p.z;
        sx += p.x;
        sy += p.y;
        sz += p.z;
        ++row;
    }
    const float count = static_cast<float>(n);
    CentroidScatter out;
    out.centroid = Point3f{sx / count, sy / count, sz / count};
    a.col(0).array() -= out.centroid.x;
    a.col(1).array() -= out.centroid.y;
    a.col(2).array() -= out.centroid.z;
    out.scatter = column_scatter_product(a.col(0).data(), a.col(1).data(), a.col(2).data(), n);
    return out;
}
