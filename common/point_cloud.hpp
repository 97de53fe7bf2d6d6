#pragma once
// Points, the KD-tree dataset and radius queries shared by every module.

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include "common/array_checks.hpp"

struct Point3f {
    float x;
    float y;
    float z;
};

// The dataset that a PointCloudKDTree reads.
//
// nanoflann's tree construction recurses forever when a coordinate is NaN or
// infinite (the split value becomes NaN and one child receives every point),
// so such points are kept out of the tree. They could never be neighbours in
// any case: every squared distance involving them is NaN or infinite and
// fails the strict "< radius" test. `tree_compacted` tells whether any point
// was left out.
//
// Once the tree is built, `tree_pts` holds the tree's points in its leaf order
// and the tree's own index array is the identity, so a search reads the
// points of a leaf from consecutive memory instead of scattered rows of
// `pts`. The traversal, the coordinates and hence every distance are those of
// a tree over `pts`: a search finds the same points in the same order, and
// `tree_rows` maps tree positions back to rows of `pts`.
struct PointCloud {
    std::vector<Point3f> pts;
    std::vector<Point3f> normals;

    std::vector<Point3f> tree_pts;
    std::vector<std::uint32_t> tree_rows;
    // The inverse of tree_rows: row -> tree position, kNoTreePosition for
    // rows kept out of the tree (4 bytes per point).
    std::vector<std::uint32_t> tree_positions;
    bool tree_compacted = false;

    static constexpr std::uint32_t kNoTreePosition = 0xFFFFFFFFu;

    std::size_t kdtree_get_point_count() const { return tree_pts.size(); }
    float kdtree_get_pt(std::size_t idx, std::size_t dim) const {
        const Point3f& p = tree_pts[idx];
        return dim == 0 ? p.x : (dim == 1 ? p.y : p.z);
    }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        return false;
    }
    std::size_t tree_row(std::size_t tree_index) const { return tree_rows[tree_index]; }
};

inline bool is_finite_point(const Point3f& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

using PointCloudKDTree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, PointCloud, float, unsigned long>, PointCloud, 3,
    unsigned int>;

// One radius-query result: point row and squared distance.
using RadiusItem = std::pair<std::size_t, float>;

// Builds the tree over `cloud` (leaf size 10, single-threaded build). The
// cloud must stay alive and unchanged while the tree exists.
inline std::unique_ptr<PointCloudKDTree> build_kdtree(PointCloud& cloud) {
    // Tree indices (and the row map) are 32-bit.
    require_rows_below_pow2(cloud.pts.size(), 32, "coords");
    std::size_t finite = 0;
    for (const Point3f& p : cloud.pts) finite += is_finite_point(p) ? 1 : 0;
    cloud.tree_compacted = finite != cloud.pts.size();
    // The tree is built over the finite points in row order, exactly as over
    // `pts` itself when all are finite.
    std::vector<Point3f> build_pts;
    std::vector<std::uint32_t> build_rows;
    build_pts.reserve(finite);
    build_rows.reserve(finite);
    for (std::size_t i = 0; i < cloud.pts.size(); ++i) {
        if (is_finite_point(cloud.pts[i])) {
            build_pts.push_back(cloud.pts[i]);
            build_rows.push_back(static_cast<std::uint32_t>(i));
        }
    }
    cloud.tree_pts = std::move(build_pts);
    cloud.tree_rows.clear();
    auto tree = std::make_unique<PointCloudKDTree>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));

    // Store the points in leaf order and make the index array the identity:
    // leaf slot k then reads tree_pts[k], the point it read before. The
    // permutation is applied in place, cycle by cycle (an entry is done once
    // its index is its own), so that no second copy of the points exists.
    auto& acc = tree->vAcc;
    for (std::size_t k = 0; k < finite; ++k) {
        if (acc[k] == k) continue;
        const Point3f start_pt = cloud.tree_pts[k];
        const std::uint32_t start_row = build_rows[k];
        std::size_t j = k;
        for (;;) {
            const std::size_t source = acc[j];
            acc[j] = static_cast<unsigned int>(j);
            if (source == k) {
                cloud.tree_pts[j] = start_pt;
                build_rows[j] = start_row;
                break;
            }
            cloud.tree_pts[j] = cloud.tree_pts[source];
            build_rows[j] = build_rows[source];
            j = source;
        }
    }
    cloud.tree_rows = std::move(build_rows);
    cloud.tree_positions.assign(cloud.pts.size(), PointCloud::kNoTreePosition);
    for (std::size_t k = 0; k < finite; ++k) cloud.tree_positions[cloud.tree_rows[k]] = static_cast<std::uint32_t>(k);
    return tree;
}

// Radius query into a caller-owned buffer (cleared first). A point is a
// neighbour when its float squared distance to `q` is strictly less than
// `radius_value`; `eps` is nanoflann's approximation factor.
inline void radius_neighbors_into(const PointCloudKDTree& tree, const Point3f& q, float radius_value,
                                  float eps, bool sorted, std::vector<RadiusItem>& out) {
    out.clear();
    if (tree.dataset.kdtree_get_point_count() == 0) return;
    const float query[3] = {q.x, q.y, q.z};
    nanoflann::RadiusResultSet<float, std::size_t> result(radius_value, out);
    tree.findNeighbors(result, query, nanoflann::SearchParams(32, eps, sorted));
    // The sort compares distances only, so mapping positions to rows after it
    // gives the same order as before the points were stored in leaf order.
    if (sorted) std::sort(out.begin(), out.end(), nanoflann::IndexDist_Sorter());
    const std::uint32_t* rows = tree.dataset.tree_rows.data();
    for (RadiusItem& item : out) item.first = rows[item.first];
}

inline std::vector<RadiusItem> radius_neighbors(const PointCloudKDTree& tree, const Point3f& q,
                                                float radius_value, float eps, bool sorted) {
    std::vector<RadiusItem> out;
    radius_neighbors_into(tree, q, radius_value, eps, sorted, out);
    return out;
}

// Exact k-nearest search; returns how many were found (at most k), nearest first.
inline std::size_t knn_neighbors(const PointCloudKDTree& tree, const Point3f& q, std::size_t k,
                                 std::size_t* rows, float* sq_dists) {
    if (k == 0 || tree.dataset.kdtree_get_point_count() == 0) return 0;
    const float query[3] = {q.x, q.y, q.z};
    nanoflann::KNNResultSet<float, std::size_t> result(k);
    result.init(rows, sq_dists);
    tree.findNeighbors(result, query, nanoflann::SearchParams());
    const std::size_t found = result.size();
    for (std::size_t i = 0; i < found; ++i) rows[i] = tree.dataset.tree_rows[rows[i]];
    return found;
}
