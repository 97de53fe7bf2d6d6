#include "patchweld/contact_graph.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/morton_order.hpp"

namespace patchweld {

namespace {

// Rows of the labelled points with finite coordinates, in Morton order of
// their positions. Only these can touch a region: an unlabelled neighbour is
// never counted and a non-finite point has no neighbour under the strict test.
// Querying and storing them in this order keeps the tree walks cache-local;
// the counts do not depend on the order.
std::vector<std::size_t> contact_candidates_in_space_order(const std::vector<Point3f>& points,
                                                           const std::vector<std::int32_t>& labels) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (labels[i] >= 0 && is_finite_point(points[i])) rows.push_back(i);
    sort_rows_by_morton(rows, points);
    return rows;
}

}  // namespace

bool scan_contacts(const std::vector<Point3f>& points, const std::vector<std::int32_t>& labels,
                   float radius_sq, const std::function<bool()>& cancel_requested, ContactMap& contacts) {
    const std::vector<std::size_t> rows = contact_candidates_in_space_order(points, labels);
    PointCloud cloud;
    std::vector<std::int32_t> tree_labels(rows.size());
    cloud.pts.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        cloud.pts[k] = points[rows[k]];
        tree_labels[k] = labels[rows[k]];
    }
    const std::unique_ptr<PointCloudKDTree> tree = build_kdtree(cloud);

    std::vector<RadiusItem> neighbors;
    // Most neighbours of a boundary point belong to one other region: remember
    // the last counter touched (unordered_map references survive rehashing).
    LabelPair cached_pair{-1, -1};
    std::int32_t* cached_count = nullptr;
    // One step per input point, so the flag is polled as often as the point
    // count says; the first rows.size() steps query the candidates.
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (cancel_requested && i % 10000 == 0 && cancel_requested()) return false;
        if (i >= rows.size()) continue;
        const std::int32_t a = tree_labels[i];
        // Counting does not depend on the order of the results, so they are
        // left unsorted (sorting cost about as much as the search itself).
        radius_neighbors_into(*tree, cloud.pts[i], radius_sq, 0.0f, false, neighbors);
        for (const RadiusItem& item : neighbors) {
            const std::size_t j = item.first;
            if (j == i) continue;
            const std::int32_t b = tree_labels[j];
            if (b == a) continue;
            const LabelPair pair{std::min(a, b), std::max(a, b)};
            if (cached_count == nullptr || !(pair == cached_pair)) {
                cached_count = &contacts[pair];
                cached_pair = pair;
            }
            saturating_increment(*cached_count);
        }
    }
    return true;
}

}  // namespace patchweld
