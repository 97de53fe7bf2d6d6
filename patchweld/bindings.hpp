#pragma once
// Functions behind patchweld's Python surface; implemented in the py_*.cpp files.

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/py_numpy_input.hpp"
#include "patchweld/progress.hpp"
#include "patchweld/records.hpp"

namespace patchweld {

namespace py = pybind11;

using LabelArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

MergeParams parse_merge_params(const py::dict& params);

py::tuple merge_planar_regions_impl(const FloatArray& coords, const LabelArray& labels, const py::dict& params,
                                    const py::object& progress);

}  // namespace patchweld
