#pragma once
// Shape check shared by every module's point arrays.

#include <stdexcept>
#include <string>

template <class Extent>
void require_points_array(long ndim, const Extent* shape, const std::string& name) {
    if (ndim != 2 || shape[1] != 3) throw std::runtime_error(name + " must be a (N,3) float array");
}
