#include "flatvote/connectivity.hpp"

#include <cstddef>
#include <utility>

namespace flatvote {

namespace {

// Per-point state of the component search, one byte per cloud row; it takes
// the place of a membership set and a visited set.
enum : std::uint8_t { kOutside = 0, kUnvisited = 1, kVisited = 2 };

}  // namespace

std::vector<std::uint64_t> largest_connected_component(const PointCloudKDTree& tree,
                                                       const std::vector<std::uint64_t>& members,
                                                       float radius_value) {
    const std::vector<Point3f>& pts = tree.dataset.pts;
    std::vector<std::uint8_t> state(pts.size(), kOutside);
    for (std::uint64_t q : members) state[q] = kUnvisited;

    std::vector<std::uint64_t> largest;
    std::vector<std::uint64_t> component;
    std::vector<RadiusItem> neighbours;
    std::size_t visited = 0;
    for (std::uint64_t seed : members) {
        // Once no unvisited member is left that could form a strictly larger
        // component, the answer is fixed.
        if (largest.size() >= members.size() - visited) break;
        if (state[seed] == kVisited) continue;
        component.clear();
        component.push_back(seed);
        state[seed] = kVisited;
        // `component` doubles as the queue: points leave it in the order they entered.
        for (std::size_t head = 0; head < component.size(); ++head) {
            const std::uint64_t u = component[head];
            radius_neighbors_into(tree, pts[u], radius_value, 0.0f, false, neighbours);
            for (const RadiusItem& item : neighbours) {
                const std::size_t v = item.first;
                if (state[v] != kUnvisited) continue;
                state[v] = kVisited;
                component.push_back(v);
            }
        }
        visited += component.size();
        if (component.size() > largest.size()) std::swap(largest, component);
    }
    return largest;
}

}  // namespace flatvote
