#include "patchweld/contact_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/kdtree_walk.hpp"
#include "common/morton_order.hpp"
#include "common/squared_norm.hpp"

namespace patchweld {

namespace {

// Rows of the labelled points with finite coordinates, grouped by cell of a
// 1024^3 grid over their box and the cells in Morton order. Only these can
// touch a region: an unlabelled neighbour is never counted and a non-finite
// point has no neighbour under the strict test. Building the tree from them
// in this order keeps its construction and the walks cache-local; neither
// the counts nor the tree's fitness for finding candidates depend on the
// order. Two stable counting passes of 15 bits sort the 30-bit cell codes.
std::vector<std::uint32_t> contact_candidates_in_space_order(const std::vector<Point3f>& points,
                                                             const std::vector<std::int32_t>& labels) {
    std::vector<std::uint32_t> rows;
    float lo[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF};
    float hi[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (labels[i] < 0 || !is_finite_point(points[i])) continue;
        rows.push_back(static_cast<std::uint32_t>(i));
        const float c[3] = {points[i].x, points[i].y, points[i].z};
        for (int d = 0; d < 3; ++d) {
            lo[d] = std::min(lo[d], c[d]);
            hi[d] = std::max(hi[d], c[d]);
        }
    }
    constexpr double kCells = 1023.0;
    double scale[3];
    for (int d = 0; d < 3; ++d) {
        const double extent = static_cast<double>(hi[d]) - static_cast<double>(lo[d]);
        scale[d] = extent > 0.0 ? kCells / extent : 0.0;
    }
    std::vector<std::uint32_t> codes(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Point3f& p = points[rows[k]];
        const double c[3] = {p.x, p.y, p.z};
        std::uint64_t code = 0;
        for (int d = 0; d < 3; ++d) {
            const double cell = std::min(kCells, std::max(0.0, (c[d] - lo[d]) * scale[d]));
            code |= spread_bits_3d(static_cast<std::uint64_t>(cell)) << d;
        }
        codes[k] = static_cast<std::uint32_t>(code);
    }
    std::vector<std::uint32_t> sorted_rows(rows.size());
    std::vector<std::uint32_t> sorted_codes(rows.size());
    std::vector<std::uint32_t> start(std::size_t{1} << 15);
    for (int shift : {0, 15}) {
        std::fill(start.begin(), start.end(), 0u);
        for (std::uint32_t code : codes) ++start[(code >> shift) & 0x7fffu];
        std::uint32_t sum = 0;
        for (std::uint32_t& s : start) {
            const std::uint32_t c = s;
            s = sum;
            sum += c;
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::uint32_t slot = start[(codes[k] >> shift) & 0x7fffu]++;
            sorted_rows[slot] = rows[k];
            sorted_codes[slot] = codes[k];
        }
        rows.swap(sorted_rows);
        codes.swap(sorted_codes);
    }
    return rows;
}

// What the contact count reads of a flat tree node, in one record so that a
// visit touches one cache line: the tight box of its points, the label all of
// them carry (-1 when they differ; labels of candidates are never negative),
// its span, and its second child (0 for a leaf). 40 bytes per node, about 5
// per point with leaves of 10.
struct CountNode {
    float lo[3];
    float hi[3];
    std::int32_t label;
    std::uint32_t child2;
    std::uint32_t first;
    std::uint32_t last;
};

// Room for one leaf's points in the counter; the tree's leaves hold at most 10.
constexpr std::uint32_t kLeafCapacity = 16;

std::vector<CountNode> count_nodes(const FlatKdTree& flat, const std::vector<Point3f>& pts,
                                   const std::vector<std::int32_t>& pos_labels) {
    std::vector<CountNode> out(flat.size());
    // Children come after their parent, so a backward pass sees them first.
    for (std::uint32_t i = static_cast<std::uint32_t>(flat.size()); i-- > 0;) {
        CountNode& c = out[i];
        c.first = flat.first(i);
        c.last = flat.last(i);
        if (flat.node(i).axis == 3) {
            if (c.last - c.first > kLeafCapacity) throw std::logic_error("KD-tree leaf larger than expected");
            c.child2 = 0;
            for (int d = 0; d < 3; ++d) {
                c.lo[d] = HUGE_VALF;
                c.hi[d] = -HUGE_VALF;
            }
            c.label = c.first < c.last ? pos_labels[c.first] : -1;
            for (std::uint32_t k = c.first; k < c.last; ++k) {
                const float v[3] = {pts[k].x, pts[k].y, pts[k].z};
                for (int d = 0; d < 3; ++d) {
                    c.lo[d] = std::min(c.lo[d], v[d]);
                    c.hi[d] = std::max(c.hi[d], v[d]);
                }
                if (pos_labels[k] != c.label) c.label = -1;
            }
        } else {
            const CountNode& a = out[i + 1];
            const CountNode& b = out[flat.node(i).child2];
            c.child2 = flat.node(i).child2;
            for (int d = 0; d < 3; ++d) {
                c.lo[d] = std::min(a.lo[d], b.lo[d]);
                c.hi[d] = std::max(a.hi[d], b.hi[d]);
            }
            c.label = (a.label >= 0 && a.label == b.label) ? a.label : -1;
        }
    }
    return out;
}

// Squared gap between two nodes' boxes, in double.
inline double gap_sq(const CountNode& m, const CountNode& n) {
    double sum = 0.0;
    for (int d = 0; d < 3; ++d) {
        double g = 0.0;
        if (m.hi[d] < n.lo[d]) g = static_cast<double>(n.lo[d]) - static_cast<double>(m.hi[d]);
        if (n.hi[d] < m.lo[d]) g = static_cast<double>(m.lo[d]) - static_cast<double>(n.hi[d]);
        sum += g * g;
    }
    return sum;
}

// Counts the contacts of one leaf's points: for every point i of the leaf and
// every point j of another label whose float squared distance to i, summed as
// the tree's radius query at i sums it, is below the radius value, one count
// for the pair of labels. Over all leaves this counts exactly what a radius
// query around every point would, each contact from both sides; the order in
// which contacts are met does not matter to a count.
//
// The tree only serves to find candidates; a count does not depend on its
// shape. Nodes are left out when they cannot add a count: when all their
// points and all the leaf's points carry one label, or when their box is too
// far from the leaf's box. The second test is made in double with a relative
// margin of 1e-5, far above the error of the float distance (five roundings,
// each within 2^-24) and with 1e-44 added for the absolute error of subnormal
// squares (under 4e-45 in all), so a node is left out only when none of its
// float distances can pass.
class LeafContacts {
public:
    LeafContacts(const std::vector<CountNode>& nodes, const std::vector<Point3f>& pts,
                 const std::vector<std::int32_t>& pos_labels, float radius, ContactMap& contacts)
        : nodes_(nodes.data()), pts_(pts.data()), labels_(pos_labels.data()), radius_(radius),
          far_((static_cast<double>(radius) + 1e-44) / (1.0 - 1e-5)), contacts_(contacts) {}

    void count_leaf(std::uint32_t leaf) {
        leaf_index_ = leaf;
        leaf_ = nodes_[leaf];
        // The leaf's points in local columns.
        count_ = leaf_.last - leaf_.first;
        for (std::uint32_t k = 0; k < count_; ++k) {
            const Point3f& p = pts_[leaf_.first + k];
            lx_[k] = p.x;
            ly_[k] = p.y;
            lz_[k] = p.z;
            la_[k] = labels_[leaf_.first + k];
        }
        visit(0);
    }

private:
    void visit(std::uint32_t index) {
        const CountNode& node = nodes_[index];
        // Leaves before this one have counted their contacts with it already.
        if (node.last <= leaf_.first) return;
        if (leaf_.label >= 0 && node.label == leaf_.label) return;
        if (gap_sq(leaf_, node) >= far_) return;
        if (node.child2 != 0) {
            visit(index + 1);
            visit(node.child2);
            return;
        }
        const float r = radius_;
        const std::uint32_t n = count_;
        // p_j - p_i is the exact negation of p_i - p_j, so both sides' float
        // distances are equal and a contact with a later leaf is counted once
        // for each side.
        const std::uint32_t sides = index == leaf_index_ ? 1 : 2;
        for (std::uint32_t j = node.first; j < node.last; ++j) {
            const std::int32_t b = labels_[j];
            const Point3f pj = pts_[j];
            if (leaf_.label >= 0) {
                // One label on the leaf's side: count the hits, then add them.
                if (b == leaf_.label) continue;  // also i == j
                std::uint32_t hits = 0;
                for (std::uint32_t i = 0; i < n; ++i) {
                    const float dx = pj.x - lx_[i];
                    const float dy = pj.y - ly_[i];
                    const float dz = pj.z - lz_[i];
                    hits += squared_norm(dx, dy, dz) < r ? 1u : 0u;
                }
                if (hits != 0) add(leaf_.label, b, sides * hits);
                continue;
            }
            for (std::uint32_t i = 0; i < n; ++i) {
                if (la_[i] == b) continue;  // also i == j
                const float dx = pj.x - lx_[i];
                const float dy = pj.y - ly_[i];
                const float dz = pj.z - lz_[i];
                if (squared_norm(dx, dy, dz) < r) add(la_[i], b, sides);
            }
        }
    }

    // Adds `hits` counts to the pair, saturating as that many single
    // increments would.
    void add(std::int32_t a, std::int32_t b, std::uint32_t hits) {
        const LabelPair pair{std::min(a, b), std::max(a, b)};
        // Most contacts near a point belong to one pair of regions: remember
        // the last counter touched (unordered_map references survive
        // rehashing).
        if (cached_count_ == nullptr || !(pair == cached_pair_)) {
            cached_count_ = &contacts_[pair];
            cached_pair_ = pair;
        }
        const std::int64_t sum = static_cast<std::int64_t>(*cached_count_) + hits;
        const std::int64_t cap = std::numeric_limits<std::int32_t>::max();
        *cached_count_ = static_cast<std::int32_t>(sum < cap ? sum : cap);
    }

    const CountNode* nodes_;
    const Point3f* pts_;
    const std::int32_t* labels_;
    float radius_;
    double far_;
    ContactMap& contacts_;
    CountNode leaf_{};
    std::uint32_t leaf_index_ = 0;
    std::uint32_t count_ = 0;
    float lx_[kLeafCapacity], ly_[kLeafCapacity], lz_[kLeafCapacity];
    std::int32_t la_[kLeafCapacity];
    LabelPair cached_pair_{-1, -1};
    std::int32_t* cached_count_ = nullptr;
};

}  // namespace

bool scan_contacts(const std::vector<Point3f>& points, const std::vector<std::int32_t>& labels,
                   float radius_sq, const std::function<bool()>& cancel_requested, ContactMap& contacts) {
    // Only the tree's points in its position order, their labels and the
    // counting nodes outlive this block; the tree and its row maps do not.
    std::vector<Point3f> pos_points;
    std::vector<std::int32_t> pos_labels;
    std::vector<CountNode> nodes;
    std::vector<std::uint32_t> leaves;  // in position order
    {
        std::vector<std::uint32_t> rows = contact_candidates_in_space_order(points, labels);
        PointCloud cloud;
        cloud.pts.resize(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) cloud.pts[k] = points[rows[k]];
        const std::unique_ptr<PointCloudKDTree> tree = build_kdtree(cloud);
        // Nothing searches this tree: only its nodes are copied below, so the
        // row-order copy of the points can go at once.
        std::vector<Point3f>().swap(cloud.pts);
        // Every candidate is finite, so the tree holds them all.
        pos_labels.resize(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) pos_labels[k] = labels[rows[cloud.tree_rows[k]]];
        std::vector<std::uint32_t>().swap(rows);
        const FlatKdTree flat(*tree);
        nodes = count_nodes(flat, cloud.tree_pts, pos_labels);
        for (std::uint32_t n = 0; n < flat.size(); ++n)
            if (flat.node(n).axis == 3) leaves.push_back(n);
        pos_points = std::move(cloud.tree_pts);
    }
    LeafContacts counter(nodes, pos_points, pos_labels, radius_sq, contacts);
    // One step per input point, so the flag is polled as often as the point
    // count says; the first rows.size() steps cover the candidates, in the
    // tree's position order, each leaf's points counted at its first step.
    std::size_t next_leaf = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (cancel_requested && i % 10000 == 0 && cancel_requested()) return false;
        if (next_leaf < leaves.size() && nodes[leaves[next_leaf]].first == i) counter.count_leaf(leaves[next_leaf++]);
    }
    return true;
}

}  // namespace patchweld
