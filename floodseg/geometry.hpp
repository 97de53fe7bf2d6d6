#pragma once
// floodseg's plane notions: point normals, region plane fits and the seed gate.

#include <cstddef>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/params.hpp"

namespace floodseg {

struct Region {
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Point3f normal{0.0f, 0.0f, 1.0f};
    IndexSet members;
};

// Normal of point i from the scatter of its radius neighbours (radius value
// `epsilon`, exact search), offsets taken from point i itself; (0, 0, 1) with
// fewer than 3 neighbours. `scratch` is a reusable query buffer.
Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon, std::vector<RadiusItem>& scratch);
Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon);

// Centroid and normal of the region's members (members unchanged).
void fit_region_plane(Region& region, const std::vector<Point3f>& points);

// Whether `seed` may start a region: enough neighbours and a planar enough
// neighbourhood. Always true with gating off.
bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params, std::vector<RadiusItem>& scratch);
bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params);

}  // namespace floodseg
