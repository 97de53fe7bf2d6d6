// Reading of patchweld's `params` dictionary; each value is clamped as soon as it is read.

#include "common/clamps.hpp"
#include "common/py_dict_get.hpp"
#include "patchweld/bindings.hpp"

namespace patchweld {

namespace {

// Lower bound for the integer parameters; values at or above the bound pass unchanged.
std::int32_t at_least(std::int32_t v, std::int32_t bound) { return v < bound ? bound : v; }

}  // namespace

MergeParams parse_merge_params(const py::dict& params) {
    MergeParams p;
    // A missing key keeps the MergeParams default; the radius stays positive because run_merge
    // squares it into the contact test value.
    p.neighbor_radius = clamp_at_least(dict_get_float(params, "neighbor_radius", p.neighbor_radius), 1e-6f);
    // Zero or negative counts become 1, here and for min_region_size.
    p.min_contact_points = at_least(dict_get_int(params, "min_contact_points", p.min_contact_points), 1);
    // Planarity is a fraction in [0, 1] and the angle is limited to [0, 90] degrees.
    p.planarity_threshold = clamp_within(dict_get_float(params, "planarity_threshold", p.planarity_threshold), 0.0f, 1.0f);
    p.normal_angle_deg = clamp_within(dict_get_float(params, "normal_angle_deg", p.normal_angle_deg), 0.0f, 90.0f);
    p.plane_distance_threshold =
        clamp_at_least(dict_get_float(params, "plane_distance_threshold", p.plane_distance_threshold), 0.0f);
    p.min_region_size = at_least(dict_get_int(params, "min_region_size", p.min_region_size), 1);
    return p;
}

}  // namespace patchweld
