#pragma once
// The points that no plane has taken yet, in ascending row order, with their
// coordinates and normals copied into contiguous per-axis arrays so that the
// inlier scan reads memory strictly in sequence.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace flatvote {

struct ActiveSet {
    std::vector<std::uint64_t> rows;
    std::vector<float> x, y, z;
    std::vector<float> nx, ny, nz;

    std::size_t size() const { return rows.size(); }
    Point3f point(std::size_t pos) const { return Point3f{x[pos], y[pos], z[pos]}; }
    Point3f normal(std::size_t pos) const { return Point3f{nx[pos], ny[pos], nz[pos]}; }

    // Every row of the cloud.
    void assign_all(const PointCloud& cloud);
    // Drops the rows whose label is no longer -1, keeping the order of the rest;
    // `kept` is the number of rows that stay. The new arrays are built in
    // `spare`, which then holds the old ones, so that their storage is reused.
    void keep_unlabelled(const std::vector<std::int32_t>& labels, std::size_t kept, ActiveSet& spare);
};

}  // namespace flatvote
