#pragma once
// Copies numpy point arrays into a PointCloud (binding layer only).

#include <cstring>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/array_checks.hpp"
#include "common/point_cloud.hpp"
#include "common/py_aligned_input.hpp"
#include "common/py_float_array.hpp"

inline void load_points(const FloatArray& arr, std::vector<Point3f>& out, const std::string& name) {
    require_points_array(static_cast<long>(arr.ndim()), arr.shape(), name);
    const std::size_t n = static_cast<std::size_t>(arr.shape(0));
    out.resize(n);
    if (n > 0) std::memcpy(out.data(), array_bytes(arr), n * sizeof(Point3f));
}

inline void load_coords(const FloatArray& coords, PointCloud& cloud) {
    load_points(coords, cloud.pts, "coords");
}

inline void load_normals(const FloatArray& normals, PointCloud& cloud) {
    load_points(normals, cloud.normals, "normals");
}

// Converts a generic object (provided normals) to a C-contiguous float32
// array; numpy's own exception propagates when it cannot.
inline FloatArray to_float_array(const pybind11::handle& obj) {
    return FloatArray(pybind11::reinterpret_borrow<pybind11::object>(obj));
}

// Provided normals: None is refused, then the array is converted, checked and
// copied unchanged into the cloud (whose points must already be loaded).
inline void load_provided_normals(const pybind11::object& normals, PointCloud& cloud) {
    if (normals.is_none()) throw std::runtime_error("normal_mode='use_provided' requires normals");
    const FloatArray arr = to_float_array(normals);
    require_points_array(static_cast<long>(arr.ndim()), arr.shape(), "normals");
    if (static_cast<std::size_t>(arr.shape(0)) != cloud.pts.size())
        throw std::runtime_error("normals must have the same number of rows as coords");
    load_normals(arr, cloud);
}
