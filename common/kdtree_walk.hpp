#pragma once
// The KD-tree's exact radius search, step for step (the same child order, the
// same float pruning test, the same leaf order), with the leaves handed to a
// caller's visitor instead of filling a result list. A visitor that tests
// every leaf position with tree_sq_distance() against the radius value sees
// exactly the points that radius_neighbors_into(tree, q, radius_value, 0,
// false, ...) lists, in the same order. The tree's index array is the
// identity (see build_kdtree), so leaf positions index tree_pts directly.
//
// A visitor provides
//   leaf(left, right)  tree positions [left, right) of one leaf; may return
//                      bool, false ending the walk (later leaves are not
//                      visited);
// and optionally
//   skip(node)         called before the walk enters a node that the pruning
//                      test admitted; true leaves that whole subtree out.
// Leaving subtrees out or stopping early changes which leaves are seen, never
// the order of those that are. The walk runs over the tree itself or over a
// FlatKdTree copy of it, which also gives each node an index and its span.
// Ready visitors below collect a neighbourhood's offsets (OffsetColumns) or
// count it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/squared_norm.hpp"

using KdTreeNode = PointCloudKDTree::Node;

// Squared distance between tree position `pos` and `q`, summed as the tree's
// L2 metric sums it. The differences are taken p - q, which squares to the
// same bits as the metric's q - p.
inline float tree_sq_distance(const PointCloud& data, std::size_t pos, const float (&q)[3]) {
    const Point3f& p = data.tree_pts[pos];
    const float dx = p.x - q[0];
    const float dy = p.y - q[1];
    const float dz = p.z - q[2];
    return squared_norm(dx, dy, dz);
}

inline bool is_leaf_node(const KdTreeNode* node) { return node->child1 == nullptr && node->child2 == nullptr; }

// A copy of a tree's nodes in one array, in depth-first order with the first
// child right after its parent, so that a walk reads consecutive memory and a
// caller can keep per-node data in a parallel array indexed by node. Split
// values, children and leaf ranges are those of the tree, so a walk over the
// copy takes the same steps as a walk over the tree. Every node also records
// the positions [first, last) that its subtree covers. 16 bytes per node;
// leaves of 10 points give about 3.2 bytes per point.
class FlatKdTree {
public:
    struct Node {
        // Inner node: split values; leaf: unused.
        float low;
        float high;
        // Inner node: index of the second child (the first is the next node);
        // leaf: 0.
        std::uint32_t child2;
        // Split axis of an inner node; 3 marks a leaf.
        std::uint32_t axis;
    };

    explicit FlatKdTree(const PointCloudKDTree& tree) : tree_(tree) {
        if (tree.root_node == nullptr || tree.dataset.kdtree_get_point_count() == 0) return;
        const std::size_t count = count_nodes(tree.root_node);
        nodes_.reserve(count);
        first_.reserve(count);
        last_.reserve(count);
        add(tree.root_node);
    }

    const PointCloudKDTree& tree() const { return tree_; }
    std::size_t size() const { return nodes_.size(); }
    const Node& node(std::uint32_t i) const { return nodes_[i]; }
    std::uint32_t first(std::uint32_t i) const { return first_[i]; }
    std::uint32_t last(std::uint32_t i) const { return last_[i]; }

private:
    static std::size_t count_nodes(const KdTreeNode* n) {
        return is_leaf_node(n) ? 1 : 1 + count_nodes(n->child1) + count_nodes(n->child2);
    }

    std::uint32_t add(const KdTreeNode* n) {
        const auto index = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{0.0f, 0.0f, 0, 3});
        first_.push_back(0);
        last_.push_back(0);
        if (is_leaf_node(n)) {
            first_[index] = static_cast<std::uint32_t>(n->node_type.lr.left);
            last_[index] = static_cast<std::uint32_t>(n->node_type.lr.right);
            return index;
        }
        add(n->child1);
        const std::uint32_t second = add(n->child2);
        nodes_[index] = Node{n->node_type.sub.divlow, n->node_type.sub.divhigh, second,
                             static_cast<std::uint32_t>(n->node_type.sub.divfeat)};
        first_[index] = first_[index + 1];
        last_[index] = last_[second];
        return index;
    }

    const PointCloudKDTree& tree_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> first_, last_;
};

namespace kdtree_walk_detail {

template <class V, class Ref, class = void>
struct has_skip : std::false_type {};
template <class V, class Ref>
struct has_skip<V, Ref, std::void_t<decltype(std::declval<V&>().skip(std::declval<Ref>()))>> : std::true_type {};

// Node access for the tree itself; a node is a pointer.
struct TreeNodes {
    using Ref = const KdTreeNode*;
    static bool leaf(Ref n) { return is_leaf_node(n); }
    static std::size_t left(Ref n) { return n->node_type.lr.left; }
    static std::size_t right(Ref n) { return n->node_type.lr.right; }
    static int axis(Ref n) { return static_cast<int>(n->node_type.sub.divfeat); }
    static float low(Ref n) { return n->node_type.sub.divlow; }
    static float high(Ref n) { return n->node_type.sub.divhigh; }
    static Ref child1(Ref n) { return n->child1; }
    static Ref child2(Ref n) { return n->child2; }
};

// Node access for the flat copy; a node is an index.
struct FlatNodes {
    using Ref = std::uint32_t;
    const FlatKdTree& flat;
    bool leaf(Ref n) const { return flat.node(n).axis == 3; }
    std::size_t left(Ref n) const { return flat.first(n); }
    std::size_t right(Ref n) const { return flat.last(n); }
    int axis(Ref n) const { return static_cast<int>(flat.node(n).axis); }
    float low(Ref n) const { return flat.node(n).low; }
    float high(Ref n) const { return flat.node(n).high; }
    static Ref child1(Ref n) { return n + 1; }
    Ref child2(Ref n) const { return flat.node(n).child2; }
};

template <class Nodes, class Visitor>
class RadiusWalk {
public:
    using Ref = typename Nodes::Ref;

    RadiusWalk(const Nodes& nodes, const float (&q)[3], float radius, Visitor& visitor)
        : nodes_(nodes), q_(q), radius_(radius), visitor_(visitor) {}

    // Returns false once the visitor asked to stop.
    bool enter(Ref node, float mindist, float (&dists)[3]) {
        if constexpr (has_skip<Visitor, Ref>::value) {
            if (visitor_.skip(node)) return true;
        }
        return walk(node, mindist, dists);
    }

private:
    bool walk(Ref node, float mindist, float (&dists)[3]) {
        if (nodes_.leaf(node)) {
            const std::size_t left = nodes_.left(node);
            const std::size_t right = nodes_.right(node);
            if constexpr (std::is_same_v<decltype(visitor_.leaf(left, right)), bool>) {
                return visitor_.leaf(left, right);
            } else {
                visitor_.leaf(left, right);
                return true;
            }
        }
        const int d = nodes_.axis(node);
        const float val = q_[d];
        const float low = nodes_.low(node);
        const float high = nodes_.high(node);
        const float diff1 = val - low;
        const float diff2 = val - high;
        Ref best;
        Ref other;
        float cut;
        if ((diff1 + diff2) < 0) {
            best = nodes_.child1(node);
            other = nodes_.child2(node);
            cut = (val - high) * (val - high);
        } else {
            best = nodes_.child2(node);
            other = nodes_.child1(node);
            cut = (val - low) * (val - low);
        }
        if (!enter(best, mindist, dists)) return false;
        const float saved = dists[d];
        mindist = mindist + cut - saved;
        dists[d] = cut;
        // The tree scales by 1 + eps with eps = 0, which is exact.
        bool go_on = true;
        if (mindist * 1.0f <= radius_) go_on = enter(other, mindist, dists);
        dists[d] = saved;
        return go_on;
    }

    const Nodes& nodes_;
    const float (&q_)[3];
    float radius_;
    Visitor& visitor_;
};

// The tree's start: the squared distance from q to the root's bounding box.
inline float initial_distances(const PointCloudKDTree& tree, const float (&q)[3], float (&dists)[3]) {
    float mindist = 0.0f;
    for (int d = 0; d < 3; ++d) {
        dists[d] = 0.0f;
        if (q[d] < tree.root_bbox[d].low) {
            dists[d] = (q[d] - tree.root_bbox[d].low) * (q[d] - tree.root_bbox[d].low);
            mindist += dists[d];
        }
        if (q[d] > tree.root_bbox[d].high) {
            dists[d] = (q[d] - tree.root_bbox[d].high) * (q[d] - tree.root_bbox[d].high);
            mindist += dists[d];
        }
    }
    return mindist;
}

}  // namespace kdtree_walk_detail

// Walks `tree` for the radius query at `q` with squared radius `radius_value`
// and no approximation, handing its leaves to `visitor` in search order; an
// optional skip(node) receives node pointers.
template <class Visitor>
void walk_radius_leaves(const PointCloudKDTree& tree, const float (&q)[3], float radius_value, Visitor& visitor) {
    using namespace kdtree_walk_detail;
    if (tree.dataset.kdtree_get_point_count() == 0 || tree.root_node == nullptr) return;
    float dists[3];
    const float mindist = initial_distances(tree, q, dists);
    const TreeNodes nodes;
    RadiusWalk<TreeNodes, Visitor>(nodes, q, radius_value, visitor).enter(tree.root_node, mindist, dists);
}

// The same walk over the flat copy; an optional skip(node) receives node
// indices of `flat`.
template <class Visitor>
void walk_radius_leaves(const FlatKdTree& flat, const float (&q)[3], float radius_value, Visitor& visitor) {
    using namespace kdtree_walk_detail;
    if (flat.size() == 0) return;
    float dists[3];
    const float mindist = initial_distances(flat.tree(), q, dists);
    const FlatNodes nodes{flat};
    RadiusWalk<FlatNodes, Visitor>(nodes, q, radius_value, visitor).enter(0, mindist, dists);
}

// Offsets of one neighbourhood, one array per axis; entries [0, size()).
// The arrays only grow, to at most twice the largest neighbourhood plus one
// leaf, so a scratch instance holds at most about 24 bytes per cloud point.
class OffsetColumns {
public:
    std::size_t size() const { return count_; }
    const float* x() const { return x_.data(); }
    const float* y() const { return y_.data(); }
    const float* z() const { return z_.data(); }

    void clear() { count_ = 0; }
    void push(float dx, float dy, float dz) {
        reserve_more(1);
        x_[count_] = dx;
        y_[count_] = dy;
        z_[count_] = dz;
        ++count_;
    }

    // Room for `extra` more entries past size(), so that they may be written
    // through the raw pointers below before the count is advanced.
    void reserve_more(std::size_t extra) {
        const std::size_t need = count_ + extra;
        if (need <= x_.size()) return;
        const std::size_t grown = std::max(need, 2 * x_.size());
        x_.resize(grown);
        y_.resize(grown);
        z_.resize(grown);
    }
    float* x_slots() { return x_.data(); }
    float* y_slots() { return y_.data(); }
    float* z_slots() { return z_.data(); }
    void set_size(std::size_t count) { count_ = count; }

private:
    std::vector<float> x_, y_, z_;
    std::size_t count_ = 0;
};

// Writes p - q for the leaf's points into the offset columns; the count only
// moves past points inside the radius, so every point passes in search order.
class OffsetCollector {
public:
    OffsetCollector(const PointCloud& data, const float (&q)[3], float radius, OffsetColumns& out)
        : data_(data), q_(q), radius_(radius), out_(out) {}

    void leaf(std::size_t left, std::size_t right) {
        out_.reserve_more(right - left);
        // Locals, so that the stores below cannot be taken to change them.
        float* __restrict xs = out_.x_slots();
        float* __restrict ys = out_.y_slots();
        float* __restrict zs = out_.z_slots();
        const float qx = q_[0];
        const float qy = q_[1];
        const float qz = q_[2];
        const float radius = radius_;
        std::size_t count = out_.size();
        const Point3f* pts = data_.tree_pts.data();
        // Every slot is written; the count only moves past points inside.
        for (std::size_t i = left; i < right; ++i) {
            const float dx = pts[i].x - qx;
            const float dy = pts[i].y - qy;
            const float dz = pts[i].z - qz;
            const float dist = squared_norm(dx, dy, dz);
            xs[count] = dx;
            ys[count] = dy;
            zs[count] = dz;
            count += dist < radius ? 1 : 0;
        }
        out_.set_size(count);
    }

private:
    const PointCloud& data_;
    const float (&q_)[3];
    float radius_;
    OffsetColumns& out_;
};

// Replaces `out` with p - q for every tree point p whose squared distance to
// `q` is below `radius_value`, in the order radius_neighbors_into(tree, q,
// radius_value, 0, false, ...) lists them.
inline void collect_radius_offsets(const PointCloudKDTree& tree, const Point3f& q, float radius_value,
                                   OffsetColumns& out) {
    out.clear();
    const float query[3] = {q.x, q.y, q.z};
    OffsetCollector collector(tree.dataset, query, radius_value, out);
    walk_radius_leaves(tree, query, radius_value, collector);
}

// Counts the tree points whose squared distance to the query is below the
// radius value: the length of the radius query's result list.
class RadiusCounter {
public:
    RadiusCounter(const PointCloud& data, const float (&q)[3], float radius) : data_(data), q_(q), radius_(radius) {}

    void leaf(std::size_t left, std::size_t right) {
        const Point3f* pts = data_.tree_pts.data();
        const float qx = q_[0];
        const float qy = q_[1];
        const float qz = q_[2];
        std::size_t count = count_;
        for (std::size_t i = left; i < right; ++i) {
            const float dx = pts[i].x - qx;
            const float dy = pts[i].y - qy;
            const float dz = pts[i].z - qz;
            count += squared_norm(dx, dy, dz) < radius_ ? 1 : 0;
        }
        count_ = count;
    }
    std::size_t count() const { return count_; }

private:
    const PointCloud& data_;
    const float (&q_)[3];
    float radius_;
    std::size_t count_ = 0;
};

// The number of results radius_neighbors_into(tree, q, radius_value, 0, ...)
// gives, without listing them.
inline std::size_t count_radius_neighbors(const PointCloudKDTree& tree, const Point3f& q, float radius_value) {
    const float query[3] = {q.x, q.y, q.z};
    RadiusCounter counter(tree.dataset, query, radius_value);
    walk_radius_leaves(tree, query, radius_value, counter);
    return counter.count();
}
