/*
 * Declares the functions that take Python-side inputs (a float coordinate array, a normals object,
 * a normal-mode string and parameter dicts) and return Python tuples from floodseg's work. A
 * seeded-grower session is built once from the cloud and its parameters, then grown from one seed
 * index at a time. Segmentation also takes separate chunking and merge dicts and a pointer to a
 * progress state.
 */
#pragma once
// Functions behind floodseg's Python surface; implemented in the py_*.cpp files.

#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "common/py_numpy_input.hpp"
#include "floodseg/params.hpp"
#include "floodseg/progress.hpp"
#include "floodseg/seeded_grower.hpp"

namespace floodseg {

namespace py = pybind11;

FloodsegParams parse_params(const py::dict& params);

std::unique_ptr<SeededGrowerSession> make_seeded_grower_session(const FloatArray& coords,
                                                                const py::object& normals,
                                                                const std::string& normal_mode,
                                                                const py::dict& params);
py::tuple seeded_grower_grow(const SeededGrowerSession& session, std::uint64_t seed_index);

py::tuple estimate_parameters_impl(const FloatArray& coords, std::uint64_t sample_size,
                                   std::uint32_t seed);

py::tuple segment_planar_regions_impl(const FloatArray& coords, const py::object& normals,
                                      const std::string& normal_mode, const py::dict& params,
                                      const py::dict& chunking, const py::dict& merge,
                                      ProgressState* progress);

}  // namespace floodseg
