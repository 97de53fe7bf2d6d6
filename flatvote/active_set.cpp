/*
 * Builds and narrows the active set: assign_all copies every point and normal into per-axis
 * arrays, and keep_unlabelled rebuilds them in `spare` with only the rows still labelled -1, then
 * swaps.
 */
#include "flatvote/active_set.hpp"

#include <initializer_list>
#include <utility>

namespace flatvote {

void ActiveSet::assign_all(const PointCloud& cloud) {
    const std::size_t n = cloud.pts.size();
    rows.resize(n);
    x.resize(n);
    y.resize(n);
    z.resize(n);
    nx.resize(n);
    ny.resize(n);
    nz.resize(n);
    // Reads cloud.normals[i] for each point, so normals must be at least as long as pts; rows
    // start as 0..n-1.
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = i;
        x[i] = cloud.pts[i].x;
        y[i] = cloud.pts[i].y;
        z[i] = cloud.pts[i].z;
        nx[i] = cloud.normals[i].x;
        ny[i] = cloud.normals[i].y;
        nz[i] = cloud.normals[i].z;
    }
}

void ActiveSet::keep_unlabelled(const std::vector<std::int32_t>& labels, std::size_t kept, ActiveSet& spare) {
    for (std::vector<float>* v : {&spare.x, &spare.y, &spare.z, &spare.nx, &spare.ny, &spare.nz}) {
        v->clear();
        v->reserve(kept);
    }
    spare.rows.clear();
    spare.rows.reserve(kept);
    for (std::size_t pos = 0; pos < rows.size(); ++pos) {
        // Labels are indexed by row number, not position.
        if (labels[rows[pos]] != -1) continue;
        spare.rows.push_back(rows[pos]);
        spare.x.push_back(x[pos]);
        spare.y.push_back(y[pos]);
        spare.z.push_back(z[pos]);
        spare.nx.push_back(nx[pos]);
        spare.ny.push_back(ny[pos]);
        spare.nz.push_back(nz[pos]);
    }
    // The swap leaves the old arrays' storage in `spare` for the next call.
    std::swap(*this, spare);
}

}  // namespace flatvote
