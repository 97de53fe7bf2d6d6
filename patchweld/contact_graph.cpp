#include "patchweld/contact_graph.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace patchweld {

namespace {

// Spreads the low 21 bits of v so that two zero bits follow each bit.
std::uint64_t spread_bits(std::uint64_t v) {
    v &= 0x1fffffull;
    v = (v | (v << 32)) & 0x1f00000000ffffull;
    v = (v | (v << 16)) & 0x1f0000ff0000ffull;
    v = (v | (v << 8)) & 0x100f00f00f00f00full;
    v = (v | (v << 4)) & 0x10c30c30c30c30c3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

// Cell of `v` on a 2^21 grid over [lo, lo + span], in double so that no span overflows.
std::uint64_t grid_cell(float v, double lo, double span) {
    if (!(span > 0.0)) return 0;
    const double t = (static_cast<double>(v) - lo) / span * 2097151.0;
    return static_cast<std::uint64_t>(std::min(std::max(t, 0.0), 2097151.0));
}

// Rows of the labelled points with finite coordinates, in Morton order of
// their positions. Only these can touch a region: an unlabelled neighbour is
// never counted and a non-finite point has no neighbour under the strict test.
// Querying and storing them in this order keeps the tree walks cache-local;
// the counts do not depend on the order.
std::vector<std::size_t> contact_candidates_in_space_order(const std::vector<Point3f>& points,
                                                           const std::vector<std::int32_t>& labels) {
    std::vector<std::size_t> rows;
    double lo[3] = {0, 0, 0};
    double hi[3] = {0, 0, 0};
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (labels[i] < 0 || !is_finite_point(points[i])) continue;
        const double c[3] = {points[i].x, points[i].y, points[i].z};
        for (int d = 0; d < 3; ++d) {
            if (rows.empty() || c[d] < lo[d]) lo[d] = c[d];
            if (rows.empty() || c[d] > hi[d]) hi[d] = c[d];
        }
        rows.push_back(i);
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Point3f& p = points[rows[k]];
        const std::uint64_t key = spread_bits(grid_cell(p.x, lo[0], hi[0] - lo[0])) |
                                  (spread_bits(grid_cell(p.y, lo[1], hi[1] - lo[1])) << 1) |
                                  (spread_bits(grid_cell(p.z, lo[2], hi[2] - lo[2])) << 2);
        keyed[k] = {key, rows[k]};
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = keyed[k].second;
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
