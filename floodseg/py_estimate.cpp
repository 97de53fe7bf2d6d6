// estimate_parameters: copies the points, runs the estimation and builds the
// result tuple. The whole call keeps the interpreter lock.

#include "floodseg/bindings.hpp"
#include "floodseg/parameter_estimation.hpp"

namespace floodseg {

py::tuple estimate_parameters_impl(const FloatArray& coords, std::uint64_t sample_size,
                                   std::uint32_t seed) {
    PointCloud cloud;
    load_coords(coords, cloud);
    const ParameterEstimate est = estimate_parameters(cloud, sample_size, seed);

    py::dict info;
    info["sample_size_used"] = py::int_(est.sample_size_used);
    if (cloud.pts.empty()) {
        // The empty-cloud result: an int tau0 and no "seed" entry.
        info["tau0"] = py::int_(0);
        info["base_spacing"] = py::float_(0.0);
        info["estimate_seconds"] = py::float_(0.0);
    } else {
        info["tau0"] = py::float_(est.tau0);
        info["base_spacing"] = py::float_(est.base_spacing);
        info["estimate_seconds"] = py::float_(est.estimate_seconds);
        info["seed"] = py::int_(seed);
    }
    return py::make_tuple(py::float_(est.epsilon), py::int_(est.tau), py::float_(est.alpha_deg), info);
}

}  // namespace floodseg
