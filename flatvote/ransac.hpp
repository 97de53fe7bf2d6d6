#pragma once
// Sequential RANSAC plane extraction over a prepared cloud.

#include "common/point_cloud.hpp"
#include "flatvote/progress.hpp"
#include "flatvote/records.hpp"

namespace flatvote {

// Extracts planes one after another from the points no plane has taken yet.
// `cloud` needs one normal per point; `tree` is built over cloud.pts. Each
// snapshot goes to `report`; an answer of false stops the run, which then
// keeps the planes accepted so far and is marked cancelled.
SegmentationResult extract_planes(const PointCloud& cloud, const PointCloudKDTree& tree,
                                  const FlatvoteParams& params, const PlaneProgressCallback& report);

}  // namespace flatvote
