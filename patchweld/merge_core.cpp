/*
 * Instantiates run_merge for PatchweldProgressState and forwards every argument unchanged, so a
 * null progress reaches the run as null.
 */
#include "patchweld/merge_core.hpp"

#include "patchweld/merge_run.hpp"

namespace patchweld {

MergeResult merge_planar_regions_core(const std::vector<Point3f>& points,
                                      const std::vector<std::int32_t>& labels, const MergeParams& params,
                                      PatchweldProgressState* progress) {
    return run_merge(points, labels, params, progress);
}

}  // namespace patchweld
