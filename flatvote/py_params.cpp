// Reading of flatvote's `params` dictionary.

#include "common/clamps.hpp"
#include "common/py_dict_get.hpp"
#include "flatvote/bindings.hpp"

namespace flatvote {

// Each key is read over its FlatvoteParams default, and the clamps below apply to given and
// default values alike.
FlatvoteParams parse_params(const py::dict& params) {
    FlatvoteParams p;
    p.epsilon = dict_get_float(params, "epsilon", p.epsilon);
    p.min_points = dict_get_size(params, "min_points", p.min_points);
    p.normal_threshold_deg = dict_get_float(params, "normal_threshold_deg", p.normal_threshold_deg);
    p.cluster_epsilon = dict_get_float(params, "cluster_epsilon", p.cluster_epsilon);
    p.probability = dict_get_float(params, "probability", p.probability);
    p.max_iterations_per_plane = dict_get_size(params, "max_iterations_per_plane", p.max_iterations_per_plane);
    p.seed = dict_get_uint32(params, "seed", p.seed);

    // A NaN epsilon becomes the floor as well; NaN angles and probabilities stay.
    p.epsilon = clamp_at_least(p.epsilon, 1e-6f);
    // Three points are the fewest a plane sample can use.
    if (p.min_points < 3) p.min_points = 3;
    // The 89.9 cap keeps the cosine threshold above zero, so sampled and inlier normals must still
    // roughly agree with the plane.
    p.normal_threshold_deg = clamp_within(p.normal_threshold_deg, 0.0f, 89.9f);
    // Keeping probability away from 0 and 1 keeps its logarithm finite in
    // adaptive_iteration_limit, which clamps it again in double.
    p.probability = clamp_within(p.probability, 1e-6f, 0.999999f);
    if (p.max_iterations_per_plane < 100) p.max_iterations_per_plane = 100;
    return p;
}

}  // namespace flatvote
