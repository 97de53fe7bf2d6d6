#pragma once
// One cloud prepared for repeated single-region growth from chosen seeds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodseg/params.hpp"

namespace floodseg {

struct SeededGrowerSession {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
    FloodsegParams params;
};

// Fills `cloud.normals` with the estimated normal of every point (radius
// value `epsilon`, exact search). The tree must already be built.
void estimate_session_normals(SeededGrowerSession& session);

// Grows one region from `seed` over the whole cloud and returns its members in
// ascending order; empty when the seed fails the gate or the region ends below
// `tau`. Reads the session only.
std::vector<std::size_t> grow_seeded_region(const SeededGrowerSession& session, std::size_t seed);

}  // namespace floodseg
