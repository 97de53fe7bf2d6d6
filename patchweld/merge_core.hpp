#pragma once
// Entry point of a merge run (plain C++, no Python types).

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "patchweld/progress.hpp"
#include "patchweld/records.hpp"

namespace patchweld {

// `progress` may be null: nothing is published and the run cannot be cancelled.
MergeResult merge_planar_regions_core(const std::vector<Point3f>& points,
                                      const std::vector<std::int32_t>& labels, const MergeParams& params,
                                      PatchweldProgressState* progress);

}  // namespace patchweld
