#include "flatvote/connectivity.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "common/squared_norm.hpp"

namespace flatvote {

namespace {

// Per-point state of the component search, one byte per cloud row; it takes
// the place of a membership set and a visited set.
enum : std::uint8_t { kOutside = 0, kUnvisited = 1, kVisited = 2 };

constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Walks one radius neighbourhood and appends the members it reaches, in the
// order the radius query lists them. A point's state changes only when it is
// appended, and a neighbourhood lists each point once, so marking points
// during the walk takes the same points as marking them after it.
class ComponentWalker {
public:
    ComponentWalker(ComponentSearch& search, const Point3f& q, float radius, std::vector<std::uint64_t>& out)
        : s_(search), radius_(radius), out_(out) {
        q_[0] = q.x;
        q_[1] = q.y;
        q_[2] = q.z;
    }

    void run() { walk_radius_leaves(s_.flat_, q_, radius_, *this); }

    bool skip(std::uint32_t node) const { return s_.open_[node] == 0; }

    void leaf(std::size_t left, std::size_t right) {
        const Point3f* pts = s_.tree_.dataset.tree_pts.data();
        const std::uint32_t* rows = s_.tree_.dataset.tree_rows.data();
        for (std::size_t i = left; i < right; ++i) {
            const std::uint32_t row = rows[i];
            if (s_.state_[row] != kUnvisited) continue;
            const float dx = pts[i].x - q_[0];
            const float dy = pts[i].y - q_[1];
            const float dz = pts[i].z - q_[2];
            if (!(squared_norm(dx, dy, dz) < radius_)) continue;
            s_.reach(row);
            out_.push_back(row);
        }
    }

    float q_[3];

private:
    ComponentSearch& s_;
    float radius_;
    std::vector<std::uint64_t>& out_;
};

ComponentSearch::ComponentSearch(const PointCloudKDTree& tree) : tree_(tree), flat_(tree) {
    const std::size_t nodes = flat_.size();
    parent_.assign(nodes, 0);
    leaf_of_.assign(tree.dataset.tree_pts.size(), 0);
    for (std::uint32_t i = 0; i < nodes; ++i) {
        if (flat_.node(i).axis == 3) {
            for (std::uint32_t k = flat_.first(i); k < flat_.last(i); ++k) leaf_of_[k] = i;
        } else {
            parent_[i + 1] = i;
            parent_[flat_.node(i).child2] = i;
        }
    }
    pos_of_row_.assign(tree.dataset.pts.size(), kNoPosition);
    for (std::size_t k = 0; k < tree.dataset.tree_rows.size(); ++k)
        pos_of_row_[tree.dataset.tree_rows[k]] = static_cast<std::uint32_t>(k);
    open_.assign(nodes, 0);
}

void ComponentSearch::reach(std::uint64_t row) {
    state_[row] = kVisited;
    const std::uint32_t pos = pos_of_row_[row];
    if (pos == kNoPosition) return;
    // A leaf counts its members not yet reached, an inner node its children
    // whose count is not zero; a zero travels up only as far as it changes
    // a parent's count.
    std::uint32_t n = leaf_of_[pos];
    if (--open_[n] != 0) return;
    while (n != 0) {
        n = parent_[n];
        if (--open_[n] != 0) return;
    }
}

std::vector<std::uint64_t> ComponentSearch::largest(const std::vector<std::uint64_t>& members,
                                                    float radius_value) {
    state_.assign(tree_.dataset.pts.size(), kOutside);
    std::fill(open_.begin(), open_.end(), 0u);
    for (std::uint64_t q : members) {
        state_[q] = kUnvisited;
        const std::uint32_t pos = pos_of_row_[q];
        if (pos != kNoPosition) ++open_[leaf_of_[pos]];
    }
    // Children come after their parent, so a backward pass sees them first.
    for (std::uint32_t i = static_cast<std::uint32_t>(flat_.size()); i-- > 0;) {
        if (flat_.node(i).axis == 3) continue;
        open_[i] = (open_[i + 1] != 0 ? 1u : 0u) + (open_[flat_.node(i).child2] != 0 ? 1u : 0u);
    }

    const std::vector<Point3f>& pts = tree_.dataset.pts;
    std::vector<std::uint64_t> largest;
    std::vector<std::uint64_t> component;
    std::size_t visited = 0;
    for (std::uint64_t seed : members) {
        // Once no unvisited member is left that could form a strictly larger
        // component, the answer is fixed.
        if (largest.size() >= members.size() - visited) break;
        if (state_[seed] == kVisited) continue;
        component.clear();
        component.push_back(seed);
        reach(seed);
        // `component` doubles as the queue: points leave it in the order they entered.
        for (std::size_t head = 0; head < component.size(); ++head) {
            const std::uint64_t u = component[head];
            // A point kept out of the tree (non-finite) has no neighbours.
            if (pos_of_row_[u] == kNoPosition) continue;
            ComponentWalker(*this, pts[u], radius_value, component).run();
        }
        visited += component.size();
        if (component.size() > largest.size()) std::swap(largest, component);
    }
    return largest;
}

std::vector<std::uint64_t> largest_connected_component(const PointCloudKDTree& tree,
                                                       const std::vector<std::uint64_t>& members,
                                                       float radius_value) {
    ComponentSearch search(tree);
    return search.largest(members, radius_value);
}

}  // namespace flatvote
