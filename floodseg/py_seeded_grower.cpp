// SeededGrower: session construction and single-region growth.

#include <cstdint>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "common/array_checks.hpp"
#include "common/normal_mode.hpp"
#include "floodseg/bindings.hpp"

namespace floodseg {

// Builds the session in a fixed order: coords, parsed params, provided normals if any, the
// KD-tree, and then estimated normals. The estimated normals are computed with the interpreter
// lock released, after everything else the session holds is in place.
std::unique_ptr<SeededGrowerSession> make_seeded_grower_session(const FloatArray& coords,
                                                                const py::object& normals,
                                                                const std::string& normal_mode,
                                                                const py::dict& params) {
    auto session = std::make_unique<SeededGrowerSession>();
    require_points_array(static_cast<long>(coords.ndim()), coords.shape(), "coords");
    // Member indices leave grow() as int32.
    require_rows_below_pow2(static_cast<std::size_t>(coords.shape(0)), 31, "coords");
    load_coords(coords, session->cloud);
    session->params = parse_params(params);
    // normal_mode alone decides whether `normals` is read; when normals are not provided, that
    // object is ignored.
    const bool provided = normals_are_provided(normal_mode);
    if (provided) load_provided_normals(normals, session->cloud);

    session->tree = build_kdtree(session->cloud);
    if (!provided) {
        // The normal pass reads only the session; Python threads may run meanwhile.
        py::gil_scoped_release release;
        estimate_session_normals(*session);
    }
    return session;
}

py::tuple seeded_grower_grow(const SeededGrowerSession& session, std::uint64_t seed_index) {
    // The check runs under the interpreter lock, so the failure reaches Python as an exception.
    // The index is unsigned, so only the upper bound matters; a 10-point cloud accepts indices 0
    // to 9.
    if (seed_index >= session.cloud.pts.size()) throw std::runtime_error("seed_index out of range");
    std::vector<std::size_t> members;
    {
        // Growth reads only the session, so several threads may grow at once.
        py::gil_scoped_release release;
        members = grow_seeded_region(session, static_cast<std::size_t>(seed_index));
    }
    // The numpy array is created only after the lock is taken back. The int32 narrowing stays in
    // range because construction limited the row count to below 2^31.
    py::array_t<std::int32_t> indices(static_cast<py::ssize_t>(members.size()));
    std::int32_t* out = indices.mutable_data();
    for (std::size_t k = 0; k < members.size(); ++k) out[k] = static_cast<std::int32_t>(members[k]);

    py::dict info;
    info["seed_index"] = py::int_(seed_index);
    info["num_points"] = py::int_(members.size());
    // A seed that grows no members reports accepted false with num_points 0.
    info["accepted"] = py::bool_(!members.empty());
    return py::make_tuple(indices, info);
}

}  // namespace floodseg
