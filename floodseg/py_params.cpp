// Reading of floodseg's `params` dictionary.

#include "common/clamps.hpp"
#include "common/py_dict_get.hpp"
#include "floodseg/bindings.hpp"

namespace floodseg {

// Starts from the FloodsegParams defaults, so every key missing from the dictionary keeps its
// struct default. The two exceptions are verbose, which falls back to false, and alpha_deg, which
// falls back to 27.
FloodsegParams parse_params(const py::dict& params) {
    FloodsegParams p;
    p.epsilon = dict_get_float(params, "epsilon", p.epsilon);
    p.refit_multiplier = dict_get_float(params, "refit_multiplier", p.refit_multiplier);
    p.epsilon_multiplier = dict_get_float(params, "epsilon_multiplier", p.epsilon_multiplier);
    p.epsilon_multiplier_average =
        dict_get_float(params, "epsilon_multiplier_average", p.epsilon_multiplier_average);
    p.search_radius_approx = dict_get_float(params, "search_radius_approx", p.search_radius_approx);
    p.tau = dict_get_size(params, "tau", p.tau);
    p.first_refit = dict_get_size(params, "first_refit", p.first_refit);
    // The angle is read in degrees into a local variable and only converted to radians at the end,
    // so the struct never holds the degree value.
    const float alpha_deg = dict_get_float(params, "alpha_deg", 27.0f);
    p.confidence = dict_get_float(params, "confidence", p.confidence);
    p.max_dist_from_cent = dict_get_float(params, "max_dist_from_cent", p.max_dist_from_cent);
    p.oriented_normals = dict_get_bool(params, "oriented_normals", p.oriented_normals);
    p.verbose = dict_get_bool(params, "verbose", false);
    p.perform_cca = dict_get_bool(params, "perform_cca", p.perform_cca);
    p.enable_seed_gating = dict_get_bool(params, "enable_seed_gating", p.enable_seed_gating);
    p.seed_min_neighbors = dict_get_size(params, "seed_min_neighbors", p.seed_min_neighbors);
    p.seed_planarity_min = dict_get_float(params, "seed_planarity_min", p.seed_planarity_min);
    p.seed_scattering_max = dict_get_float(params, "seed_scattering_max", p.seed_scattering_max);
    p.failrate_window = dict_get_size(params, "failrate_window", p.failrate_window);
    p.failrate_threshold = dict_get_float(params, "failrate_threshold", p.failrate_threshold);

    // Degrees to radians; for example, the default 27 gives about 0.4712.
    p.alpha = alpha_deg * 3.1415927f / 180.0f;

    // The bounds are applied after every key is read, so a supplied value and a default are held
    // to the same ranges. For example, confidence 1.5 becomes 0.999999, and tau 0 or 2 becomes 3.
    p.confidence = clamp_within(p.confidence, 1e-4f, 0.999999f);
    if (p.tau < 3) p.tau = 3;
    p.epsilon = clamp_at_least(p.epsilon, 1e-6f);
    p.epsilon_multiplier = clamp_at_least(p.epsilon_multiplier, 0.001f);
    // The floor keeps the divisor in passes_growth_test positive, so the distance ratio r there
    // stays finite.
    p.max_dist_from_cent = clamp_at_least(p.max_dist_from_cent, 0.001f);
    if (p.seed_min_neighbors < 3) p.seed_min_neighbors = 3;
    p.seed_planarity_min = clamp_within(p.seed_planarity_min, 0.0f, 1.0f);
    p.seed_scattering_max = clamp_within(p.seed_scattering_max, 0.0f, 1.0f);
    if (p.failrate_window < 8) p.failrate_window = 8;
    p.failrate_threshold = clamp_within(p.failrate_threshold, 0.5f, 0.999f);
    return p;
}

}  // namespace floodseg
