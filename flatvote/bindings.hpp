#pragma once
// Functions behind flatvote's Python surface; implemented in the py_*.cpp files.

#include <string>

#include <pybind11/pybind11.h>

#include "common/py_numpy_input.hpp"
#include "flatvote/progress.hpp"
#include "flatvote/records.hpp"

namespace flatvote {

namespace py = pybind11;

// Reads the seven keys of `params` in order, then clamps.
FlatvoteParams parse_params(const py::dict& params);

py::tuple segment_planes_impl(const FloatArray& coords, const py::object& normals, const std::string& normal_mode,
                              const py::dict& params, ProgressState* progress);

}  // namespace flatvote
