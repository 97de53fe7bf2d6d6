/*
 * Turns per-point labels into regions and fits a plane to each. collect_regions must run first: it
 * yields the sorted labels, a label-to-index map, each point's region index and the members
 * grouped by region behind prefix offsets. compute_region_geometry walks those offsets to fit
 * centroid, eigenvalues, normal and planarity per region. is_planar_region and
 * count_planar_regions then judge each fit against the merge parameters.
 */
#include "patchweld/region_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <Eigen/Eigenvalues>

#include "common/scatter_sums.hpp"

namespace patchweld {

namespace {

// Distinct non-negative labels in ascending order; negative labels mark unlabelled points and are
// left out.
std::vector<std::int32_t> sorted_region_labels(const std::vector<std::int32_t>& labels) {
    std::unordered_set<std::int32_t> seen;
    std::int32_t last = -1;
    for (std::int32_t label : labels) {
        // Labels usually come in runs; skip the set for a repeat of the last one.
        if (label < 0 || label == last) continue;
        seen.insert(label);
        last = label;
    }
    std::vector<std::int32_t> out(seen.begin(), seen.end());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

RegionSet collect_regions(const std::vector<std::int32_t>& labels) {
    RegionSet regions;
    regions.region_labels = sorted_region_labels(labels);
    const std::size_t k = regions.region_labels.size();
    regions.label_to_index.reserve(k);
    for (std::size_t r = 0; r < k; ++r) {
        regions.label_to_index.emplace(regions.region_labels[r], static_cast<std::int32_t>(r));
    }

    // Unlabelled points keep region index -1 and join no member list.
    regions.point_region.assign(labels.size(), -1);
    regions.member_offsets.assign(k + 1, 0);
    std::int32_t last_label = -1;
    std::int32_t last_index = -1;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t label = labels[i];
        if (label < 0) continue;
        if (label != last_label) {
            last_label = label;
            // Every non-negative label was collected above, so this find always succeeds.
            last_index = regions.label_to_index.find(label)->second;
        }
        regions.point_region[i] = last_index;
        // Counted into slot r+1 so the prefix sum below turns counts into starts: labels
        // [7,7,-1,3] give region_labels [3,7], counts [0,1,2], offsets [0,1,3].
        ++regions.member_offsets[static_cast<std::size_t>(last_index) + 1];
    }
    for (std::size_t r = 0; r < k; ++r) regions.member_offsets[r + 1] += regions.member_offsets[r];

    // Points in ascending order, so each member list is ascending.
    regions.members.resize(regions.member_offsets[k]);
    // One write cursor per region, starting at its offset.
    std::vector<std::size_t> cursor(regions.member_offsets.begin(), regions.member_offsets.end() - 1);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t r = regions.point_region[i];
        if (r >= 0) regions.members[cursor[static_cast<std::size_t>(r)]++] = i;
    }
    return regions;
}

RegionGeometry fit_region_geometry(const std::vector<Point3f>& points, std::int32_t label,
                                   const std::uint64_t* members, std::size_t count) {
    RegionGeometry g;
    g.label = label;
    g.point_count = count;
    // An empty region returns with only label and point count set.
    if (count == 0) return g;
    const float n = static_cast<float>(count);

    // Float32 sums in member order.
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (std::size_t m = 0; m < count; ++m) {
        const Point3f& p = points[members[m]];
        sx += p.x;
        sy += p.y;
        sz += p.z;
    }
    const Point3f c{sx / n, sy / n, sz / n};
    g.centroid = c;

    ScatterSums sums;
    for (std::size_t m = 0; m < count; ++m) {
        const Point3f& p = points[members[m]];
        sums.add(p.x - c.x, p.y - c.y, p.z - c.z);
    }
    // Population covariance of the centred points, divided by n rather than n-1.
    const float cxx = sums.xx / n, cxy = sums.xy / n, cxz = sums.xz / n;
    const float cyy = sums.yy / n, cyz = sums.yz / n, czz = sums.zz / n;

    Eigen::Matrix3f cov;
    cov << cxx, cxy, cxz, cxy, cyy, cyz, cxz, cyz, czz;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(cov, Eigen::ComputeEigenvectors);
    // On solver failure the centroid is set but eigenvalues, normal and validity keep their
    // defaults.
    if (solver.info() != Eigen::Success) return g;

    // Eigen returns eigenvalues in ascending order, so ev(0) is the smallest and column 0 its
    // eigenvector, the plane normal.
    const Eigen::Vector3f& ev = solver.eigenvalues();
    g.eigenvalues = {ev(0), ev(1), ev(2)};

    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float q = (v(1) * v(1) + v(2) * v(2)) + v(0) * v(0);
    // A zero-length vector is kept as it is rather than divided by zero.
    if (q > 0.0f) {
        const float len = std::sqrt(q);
        g.normal = {v(0) / len, v(1) / len, v(2) / len};
    } else {
        g.normal = {v(0), v(1), v(2)};
    }

    // Planarity is 1 minus the smallest share of the variance: eigenvalues 0.01, 0.49, 0.5 sum to
    // 1.0 and give 0.99.
    const float s = (ev(0) + ev(1)) + ev(2);
    // A near-zero total spread, as for a single point, counts as not planar.
    if (s <= 1e-8f) {
        g.planarity = 0.0f;
    } else {
        const float p = 1.0f - ev(0) / s;
        // Negative values, and NaN since the comparison fails, become 0.
        g.planarity = p > 0.0f ? p : 0.0f;
    }

    if (g.planarity == std::numeric_limits<float>::infinity()) {
        g.valid = false;
    } else {
        g.valid = is_finite_point(g.normal);
    }
    return g;
}

std::vector<RegionGeometry> compute_region_geometry(const std::vector<Point3f>& points,
                                                    const RegionSet& regions) {
    std::vector<RegionGeometry> geometry;
    geometry.reserve(regions.size());
    for (std::size_t r = 0; r < regions.size(); ++r) {
        const std::size_t begin = regions.member_offsets[r];
        const std::size_t count = regions.member_offsets[r + 1] - begin;
        geometry.push_back(
            fit_region_geometry(points, regions.region_labels[r], regions.members.data() + begin, count));
    }
    return geometry;
}

// A region counts as planar only if its fit is valid, it has at least min_region_size points and
// its planarity reaches the threshold.
bool is_planar_region(const RegionGeometry& g, const MergeParams& params) {
    // point_count < 2^31: the run rejects larger clouds.
    return g.valid && static_cast<std::int32_t>(g.point_count) >= params.min_region_size &&
           g.planarity >= params.planarity_threshold;
}

std::int32_t count_planar_regions(const std::vector<RegionGeometry>& geometry, const MergeParams& params) {
    std::int32_t planar = 0;
    for (const RegionGeometry& g : geometry) planar += is_planar_region(g, params) ? 1 : 0;
    return planar;
}

}  // namespace patchweld
