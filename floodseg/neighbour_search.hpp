#pragma once
// floodseg's exact radius queries as visits: the leaf walk hands each
// neighbour (row, squared distance) to a callback in the order of the
// unsorted radius query, without building its result list.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "common/squared_norm.hpp"

namespace floodseg {

// The widest piece of a leaf that one mask covers.
constexpr std::size_t kMaskWidth = 32;

// Bit k set where tree position begin + k lies strictly within `radius` of
// q, for the piece of at most kMaskWidth positions from `begin` that ends at
// or before `right`; each squared distance is summed as the tree sums it, and
// with kKeepDists the distances also go to dists[k] (kMaskWidth of room). No
// branches, so the compiler can vectorise the tests.
template <bool kKeepDists>
inline std::uint32_t inside_mask(const Point3f* pts, std::size_t begin, std::size_t right, const float (&q)[3],
                                 float radius, float* dists) {
    const std::size_t end = right - begin > kMaskWidth ? begin + kMaskWidth : right;
    const float qx = q[0], qy = q[1], qz = q[2];
    std::uint32_t inside = 0;
    for (std::size_t pos = begin; pos < end; ++pos) {
        const float dx = pts[pos].x - qx;
        const float dy = pts[pos].y - qy;
        const float dz = pts[pos].z - qz;
        const float dist = squared_norm(dx, dy, dz);
        if (kKeepDists) dists[pos - begin] = dist;
        inside |= static_cast<std::uint32_t>(dist < radius) << (pos - begin);
    }
    return inside;
}

// Calls visit(row, squared distance) for every neighbour of q (squared
// distance below `radius_value`, approximation factor `eps`) in the order of
// the unsorted radius_neighbors_into(tree, q, radius_value, eps, ...)
// results. An exact query walks the tree's leaves directly, without building
// the result list; otherwise `items` receives the query.
template <class Visit>
void for_each_neighbour(const PointCloudKDTree& tree, const Point3f& q, float radius_value, float eps,
                        std::vector<RadiusItem>& items, const Visit& visit) {
    if (eps != 0.0f) {
        radius_neighbors_into(tree, q, radius_value, eps, false, items);
        for (const RadiusItem& item : items) visit(item.first, item.second);
        return;
    }
    struct LeafVisitor {
        const PointCloud& data;
        const float (&q)[3];
        float radius;
        const Visit& visit;
        void leaf(std::size_t left, std::size_t right) {
            // The distance tests of a leaf first, without branches, into a
            // bit mask (leaves hold at most 10 points; a longer range is
            // taken in pieces); then the visits in leaf order. The distance
            // is summed as the tree sums it.
            const Point3f* pts = data.tree_pts.data();
            const std::uint32_t* rows = data.tree_rows.data();
            float dists[kMaskWidth];
            for (std::size_t begin = left; begin < right; begin += kMaskWidth) {
                std::uint32_t inside = inside_mask<true>(pts, begin, right, q, radius, dists);
                while (inside != 0) {
                    const unsigned k = static_cast<unsigned>(__builtin_ctz(inside));
                    inside &= inside - 1;
                    visit(static_cast<std::size_t>(rows[begin + k]), dists[k]);
                }
            }
        }
    };
    const float query[3] = {q.x, q.y, q.z};
    LeafVisitor visitor{tree.dataset, query, radius_value, visit};
    walk_radius_leaves(tree, query, radius_value, visitor);
}

// for_each_neighbour with visit(row) only.
template <class Visit>
void for_each_neighbour_row(const PointCloudKDTree& tree, const Point3f& q, float radius_value, float eps,
                            std::vector<RadiusItem>& items, const Visit& visit) {
    for_each_neighbour(tree, q, radius_value, eps, items, [&visit](std::size_t row, float) { visit(row); });
}

}  // namespace floodseg
