#pragma once
// floodseg's plane notions: point normals, region plane fits and the seed gate.

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Calls store(i, normal of i) for every row i of `rows` that `wanted(i)`
// accepts, visiting them in the given order. A normal depends only on the
// coordinates of its own point (query centre and offset origin), so the
// visiting order changes no result: in a spatial order consecutive queries
// walk the same nodes, and a point whose coordinates are bitwise equal to one
// of the last few visited (duplicates lie together) reuses that normal
// instead of querying again.
template <class Rows, class Wanted, class Store>
void estimate_point_normals(const PointCloudKDTree& tree, const PointCloud& cloud, float epsilon,
                            const Rows& rows, const Wanted& wanted, const Store& store) {
    constexpr std::size_t kRecent = 16;
    Point3f recent_pts[kRecent];
    Point3f recent_normals[kRecent];
    std::size_t recent_count = 0;
    std::size_t recent_next = 0;
    std::vector<RadiusItem> scratch;
    for (const auto row : rows) {
        const std::size_t i = static_cast<std::size_t>(row);
        if (!wanted(i)) continue;
        const Point3f& p = cloud.pts[i];
        std::size_t hit = kRecent;
        for (std::size_t k = 0; k < recent_count; ++k) {
            if (std::memcmp(&recent_pts[k], &p, sizeof(Point3f)) == 0) {
                hit = k;
                break;
            }
        }
        if (hit != kRecent) {
            store(i, recent_normals[hit]);
            continue;
        }
        const Point3f normal = estimate_point_normal(tree, cloud, i, epsilon, scratch);
        recent_pts[recent_next] = p;
        recent_normals[recent_next] = normal;
        recent_next = (recent_next + 1) % kRecent;
        if (recent_count < kRecent) ++recent_count;
        store(i, normal);
    }
}

// Centroid and normal of the region's members (members unchanged).
void fit_region_plane(Region& region, const std::vector<Point3f>& points);

// Whether `seed` may start a region: enough neighbours and a planar enough
// neighbourhood. Always true with gating off.
bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params, std::vector<RadiusItem>& scratch);
bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params);

}  // namespace floodseg
