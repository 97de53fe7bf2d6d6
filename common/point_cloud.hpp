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

// build_kdtree below repeats the tree construction of this nanoflann release
// step by step; another release may split or lay out nodes differently, and
// every search result with it.
#if !defined(NANOFLANN_VERSION) || NANOFLANN_VERSION != 0x142
#error "build_kdtree reproduces the tree build of nanoflann 1.4.2 (NANOFLANN_VERSION 0x142) only"
#endif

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

namespace kdtree_build_detail {

// The tree's own construction (middle split of the widest spread, the two
// partition passes, leaves of at most kLeafSize points), step for step, but
// moving the points and their rows themselves instead of an index array, so
// that every pass reads consecutive memory. The nodes, split values, leaf
// ranges and bounding boxes come out exactly as the tree's build makes them
// over the same points, and the points end in the order that its index array
// would give them.
class Builder {
public:
    using Node = PointCloudKDTree::Node;
    using BoundingBox = PointCloudKDTree::BoundingBox;
    static constexpr std::size_t kLeafSize = 10;

    Builder(PointCloudKDTree& tree, std::vector<Point3f>& pts, std::vector<std::uint32_t>& rows)
        : tree_(tree), pts_(pts), rows_(rows) {}

    void build() {
        const std::size_t n = pts_.size();
        BoundingBox& bbox = tree_.root_bbox;
        for (int d = 0; d < 3; ++d) bbox[d].low = bbox[d].high = get(0, d);
        for (std::size_t k = 1; k < n; ++k) {
            for (int d = 0; d < 3; ++d) {
                if (get(k, d) < bbox[d].low) bbox[d].low = get(k, d);
                if (get(k, d) > bbox[d].high) bbox[d].high = get(k, d);
            }
        }
        tree_.root_node = divide(0, n, bbox);
    }

private:
    float get(std::size_t k, int d) const { return coord(pts_.data(), k, d); }
    static float coord(const Point3f* pts, std::size_t k, int d) {
        return reinterpret_cast<const float*>(pts + k)[d];
    }

    // The smallest and largest coordinate d of [first, first + count), taken
    // with the tree's comparisons in the tree's order (which decides between
    // -0 and +0).
    void min_max(std::size_t first, std::size_t count, int d, float& lo, float& hi) const {
        const float* v = reinterpret_cast<const float*>(pts_.data() + first) + d;
        float l = v[0];
        float h = l;
        for (std::size_t i = 1; i < count; ++i) {
            const float x = v[3 * i];
            if (x < l) l = x;
            if (x > h) h = x;
        }
        lo = l;
        hi = h;
    }

    Node* divide(std::size_t left, std::size_t right, BoundingBox& bbox) {
        Node* node = tree_.pool.template allocate<Node>();
        if (right - left <= kLeafSize) {
            node->child1 = node->child2 = nullptr;
            node->node_type.lr.left = left;
            node->node_type.lr.right = right;
            for (int d = 0; d < 3; ++d) bbox[d].low = bbox[d].high = get(left, d);
            for (std::size_t k = left + 1; k < right; ++k) {
                for (int d = 0; d < 3; ++d) {
                    if (bbox[d].low > get(k, d)) bbox[d].low = get(k, d);
                    if (bbox[d].high < get(k, d)) bbox[d].high = get(k, d);
                }
            }
            return node;
        }
        std::size_t idx;
        int cutfeat;
        float cutval;
        middle_split(left, right - left, idx, cutfeat, cutval, bbox);
        node->node_type.sub.divfeat = cutfeat;
        BoundingBox left_bbox(bbox);
        left_bbox[cutfeat].high = cutval;
        node->child1 = divide(left, left + idx, left_bbox);
        BoundingBox right_bbox(bbox);
        right_bbox[cutfeat].low = cutval;
        node->child2 = divide(left + idx, right, right_bbox);
        node->node_type.sub.divlow = left_bbox[cutfeat].high;
        node->node_type.sub.divhigh = right_bbox[cutfeat].low;
        for (int d = 0; d < 3; ++d) {
            bbox[d].low = std::min(left_bbox[d].low, right_bbox[d].low);
            bbox[d].high = std::max(left_bbox[d].high, right_bbox[d].high);
        }
        return node;
    }

    void middle_split(std::size_t first, std::size_t count, std::size_t& index, int& cutfeat, float& cutval,
                      const BoundingBox& bbox) {
        const float eps = 0.00001f;
        float max_span = bbox[0].high - bbox[0].low;
        for (int d = 1; d < 3; ++d) {
            const float span = bbox[d].high - bbox[d].low;
            if (span > max_span) max_span = span;
        }
        float max_spread = -1;
        cutfeat = 0;
        // The extremes of the chosen axis are those its spread was taken
        // from; they are looked up again only when no axis was measured.
        float lo = 0.0f, hi = 0.0f;
        bool measured = false;
        for (int d = 0; d < 3; ++d) {
            const float span = bbox[d].high - bbox[d].low;
            if (span > (1 - eps) * max_span) {
                float l, h;
                min_max(first, count, d, l, h);
                const float spread = h - l;
                if (spread > max_spread) {
                    cutfeat = d;
                    max_spread = spread;
                    lo = l;
                    hi = h;
                    measured = true;
                }
            }
        }
        const float split_val = (bbox[cutfeat].low + bbox[cutfeat].high) / 2;
        if (!measured) min_max(first, count, cutfeat, lo, hi);
        if (split_val < lo)
            cutval = lo;
        else if (split_val > hi)
            cutval = hi;
        else
            cutval = split_val;
        std::size_t lim1, lim2;
        plane_split(first, count, cutfeat, cutval, lim1, lim2);
        if (lim1 > count / 2)
            index = lim1;
        else if (lim2 < count / 2)
            index = lim2;
        else
            index = count / 2;
    }

    // Points below cutval to the front, then those equal to it after them,
    // with the tree's own swaps.
    void plane_split(std::size_t first, std::size_t count, int d, float cutval, std::size_t& lim1,
                     std::size_t& lim2) {
        switch (d) {
            case 0: plane_split_on<0>(first, count, cutval, lim1, lim2); break;
            case 1: plane_split_on<1>(first, count, cutval, lim1, lim2); break;
            default: plane_split_on<2>(first, count, cutval, lim1, lim2); break;
        }
    }

    template <int kAxis>
    void plane_split_on(std::size_t first, std::size_t count, float cutval, std::size_t& lim1, std::size_t& lim2) {
        Point3f* pts = pts_.data() + first;
        std::uint32_t* rows = rows_.data() + first;
        lim1 = partition_pass<kAxis>(pts, rows, 0, count, [cutval](float v) { return v < cutval; });
        lim2 = partition_pass<kAxis>(pts, rows, lim1, count, [cutval](float v) { return v <= cutval; });
    }

    // One partition pass of the tree's build over positions [from, count):
    // its left cursor stops at values that fail `keep`, its right cursor at
    // values that pass, and each such pair is swapped while the left one lies
    // before the right one. Between the cursors nothing has moved yet, so the
    // pairs are the k-th failing position from the left with the k-th passing
    // one from the right, found here 64 positions at a time from bit masks
    // rather than one comparison branch at a time. Returns from plus the
    // number of positions in the range that pass, where the pass leaves its
    // left cursor.
    template <int kAxis, class Keep>
    static std::size_t partition_pass(Point3f* pts, std::uint32_t* rows, std::size_t from, std::size_t count,
                                      const Keep& keep) {
        std::size_t passing = 0;
        for (std::size_t k = from; k < count; ++k) passing += keep(coord(pts, k, kAxis)) ? 1 : 0;
        // Left block [lb, lb + 64) and right block (rb - 64, rb], as masks of
        // the positions where each cursor would stop.
        std::size_t lb = from;
        std::size_t rb = count;  // one past the right block's top
        std::uint64_t lmask = 0, rmask = 0;
        const auto fill_left = [&] {
            lmask = 0;
            const std::size_t end = std::min(lb + 64, count);
            for (std::size_t k = lb; k < end; ++k)
                lmask |= static_cast<std::uint64_t>(!keep(coord(pts, k, kAxis))) << (k - lb);
        };
        const auto fill_right = [&] {
            rmask = 0;
            const std::size_t low = rb - from > 64 ? rb - 64 : from;
            for (std::size_t k = low; k < rb; ++k)
                rmask |= static_cast<std::uint64_t>(keep(coord(pts, k, kAxis))) << (rb - 1 - k);
        };
        fill_left();
        fill_right();
        for (;;) {
            while (lmask == 0) {
                lb += 64;
                if (lb >= count) return from + passing;
                fill_left();
            }
            while (rmask == 0) {
                if (rb - from <= 64) return from + passing;
                rb -= 64;
                fill_right();
            }
            const std::size_t i = lb + static_cast<std::size_t>(__builtin_ctzll(lmask));
            const std::size_t j = rb - 1 - static_cast<std::size_t>(__builtin_ctzll(rmask));
            if (i >= j) return from + passing;
            std::swap(pts[i], pts[j]);
            std::swap(rows[i], rows[j]);
            lmask &= lmask - 1;
            rmask &= rmask - 1;
        }
    }

    PointCloudKDTree& tree_;
    std::vector<Point3f>& pts_;
    std::vector<std::uint32_t>& rows_;
};

}  // namespace kdtree_build_detail

// Builds the tree over `cloud` (leaf size 10, single-threaded build). The
// cloud must stay alive and unchanged while the tree exists.
//
// The tree is the one the KD-tree's own build makes over the finite points in
// row order; `tree_pts` then holds the points in its leaf order and its index
// array is the identity, so leaf slot k reads tree_pts[k], the point that its
// index would have named.
inline std::unique_ptr<PointCloudKDTree> build_kdtree(PointCloud& cloud) {
    // Tree indices (and the row map) are 32-bit.
    require_rows_below_pow2(cloud.pts.size(), 32, "coords");
    std::size_t finite = 0;
    for (const Point3f& p : cloud.pts) finite += is_finite_point(p) ? 1 : 0;
    cloud.tree_compacted = finite != cloud.pts.size();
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
    auto tree = std::make_unique<PointCloudKDTree>(
        3, cloud,
        nanoflann::KDTreeSingleIndexAdaptorParams(kdtree_build_detail::Builder::kLeafSize,
                                                  nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex));
    tree->m_size = finite;
    tree->m_size_at_index_build = finite;
    tree->vAcc.resize(finite);
    for (std::size_t k = 0; k < finite; ++k) tree->vAcc[k] = static_cast<unsigned int>(k);
    if (finite > 0) kdtree_build_detail::Builder(*tree, cloud.tree_pts, build_rows).build();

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
