#pragma once
// Eigen-based plane fits: the per-point normal and the least-squares refit of
// an accepted plane.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"

namespace flatvote {

struct PlaneFit {
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Point3f normal{0.0f, 0.0f, 1.0f};
    float d = 0.0f;
};

// Unit normal of point `i` from the radius-`epsilon` neighbourhood of the
// tree's cloud: the smallest-eigenvalue eigenvector of the scatter of offsets
// from the point itself. (0, 0, 1) when there are fewer than 3 neighbours, the
// solver fails or the eigenvector is shorter than 1e-8. `offsets` is a
// scratch buffer.
Point3f estimate_unit_normal(const PointCloudKDTree& tree, std::size_t i, float epsilon, OffsetColumns& offsets);

// Fills cloud.normals with an estimated normal for every point.
void estimate_unit_normals(PointCloud& cloud, const PointCloudKDTree& tree, float epsilon);

// Least-squares plane through the points `component` (at least 3): centroid,
// unit normal of the centred scatter and offset d = -(normal . centroid).
// False when the solver fails or the eigenvector is shorter than 1e-8.
bool refit_plane(const std::vector<Point3f>& pts, const std::vector<std::uint64_t>& component, PlaneFit& out);

}  // namespace flatvote
