#pragma once
// floodseg's plane notions: point normals, region plane fits and the seed gate.

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/params.hpp"

namespace floodseg {

struct Region {
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Point3f normal{0.0f, 0.0f, 1.0f};
    IndexSet members;
};

// Replaces `out` with the offsets p - q of q's neighbours p: the points whose
// squared distance to q is below `radius_value` with approximation factor
// `eps`, in the order radius_neighbors_into lists them. `items` is a query
// buffer, used only when eps is not zero.
void collect_neighbour_offsets(const PointCloudKDTree& tree, const Point3f& q, float radius_value, float eps,
                               OffsetColumns& out, std::vector<RadiusItem>& items);

// Normal of point i from the scatter of its radius neighbours (radius value
// `epsilon`, exact search), offsets taken from point i itself; (0, 0, 1) with
// fewer than 3 neighbours. `scratch` is a reusable offset buffer.
Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon, OffsetColumns& scratch);
Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon);

// The normals of several points (as estimate_point_normal gives them) from
// one shared walk of the tree for up to kSize points at a time.
class NormalBatch {
public:
    static constexpr std::size_t kSize = 8;
    NormalBatch();
    ~NormalBatch();
    NormalBatch(const NormalBatch&) = delete;
    NormalBatch& operator=(const NormalBatch&) = delete;

    // normals[j] for the points pts[j], j < n <= kSize; a larger n throws
    // std::length_error (in every build).
    void run(const PointCloudKDTree& tree, const Point3f* pts, std::size_t n, float epsilon, Point3f* normals);

private:
    struct Scratch;
    std::unique_ptr<Scratch> scratch_;
};

// Calls store(i, normal of i) for every row i of `rows` that `wanted(i)`
// accepts. A normal depends only on the coordinates of its own point (query
// centre and offset origin), so the order in which normals are computed and
// stored changes no result: in a spatial order consecutive queries walk the
// same nodes and share one walk in groups of NormalBatch::kSize, and a point
// whose coordinates are bitwise equal to one of the last few (duplicates lie
// together) takes that normal instead of a query of its own.
template <class Rows, class Wanted, class Store>
void estimate_point_normals(const PointCloudKDTree& tree, const PointCloud& cloud, float epsilon,
                            const Rows& rows, const Wanted& wanted, const Store& store) {
    constexpr std::size_t kRecent = 16;
    constexpr std::size_t kGroup = NormalBatch::kSize;
    Point3f recent_pts[kRecent];
    Point3f recent_normals[kRecent];
    std::size_t recent_count = 0;
    std::size_t recent_next = 0;
    // The group waiting for its walk, and the rows that repeat one of its
    // points (row, group slot).
    Point3f group_pts[kGroup];
    std::size_t group_rows[kGroup];
    Point3f group_normals[kGroup];
    std::size_t group_size = 0;
    std::vector<std::pair<std::size_t, std::size_t>> repeats;
    NormalBatch batch;

    // The first of pts[0, count) bitwise equal to p, or `count`.
    const auto find_same = [](const Point3f* pts, std::size_t count, const Point3f& p) {
        std::size_t k = 0;
        while (k < count && std::memcmp(&pts[k], &p, sizeof(Point3f)) != 0) ++k;
        return k;
    };
    const auto flush = [&] {
        batch.run(tree, group_pts, group_size, epsilon, group_normals);
        for (std::size_t j = 0; j < group_size; ++j) {
            store(group_rows[j], group_normals[j]);
            recent_pts[recent_next] = group_pts[j];
            recent_normals[recent_next] = group_normals[j];
            recent_next = (recent_next + 1) % kRecent;
            if (recent_count < kRecent) ++recent_count;
        }
        for (const auto& r : repeats) store(r.first, group_normals[r.second]);
        repeats.clear();
        group_size = 0;
    };
    for (const auto row : rows) {
        const std::size_t i = static_cast<std::size_t>(row);
        if (!wanted(i)) continue;
        const Point3f& p = cloud.pts[i];
        const std::size_t hit = find_same(recent_pts, recent_count, p);
        if (hit != recent_count) {
            store(i, recent_normals[hit]);
            continue;
        }
        const std::size_t slot = find_same(group_pts, group_size, p);
        if (slot != group_size) {
            // A long run of one point waits no longer than this.
            repeats.emplace_back(i, slot);
            if (repeats.size() >= 4096) flush();
            continue;
        }
        group_pts[group_size] = p;
        group_rows[group_size] = i;
        if (++group_size == kGroup) flush();
    }
    if (group_size > 0) flush();
}

// Centroid and normal of the region's members (members unchanged).
void fit_region_plane(Region& region, const std::vector<Point3f>& points);

// Whether `seed` may start a region: enough neighbours and a planar enough
// neighbourhood. Always true with gating off. `offsets` and `items` are
// reusable buffers.
bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params, OffsetColumns& offsets, std::vector<RadiusItem>& items);
bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params);

}  // namespace floodseg
