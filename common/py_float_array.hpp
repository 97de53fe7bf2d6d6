#pragma once
// The array type in which every module takes point coordinates (binding layer only).

#include <pybind11/numpy.h>

// Any array-like converts to a C-contiguous float32 array on the way in.
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
