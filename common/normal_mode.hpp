#pragma once
// The normal_mode argument shared by the segmentation calls.

#include <stdexcept>
#include <string>

// True for provided normals ("use_provided", or its older name
// "use_existing"), false for "compute"; anything else is refused.
inline bool normals_are_provided(const std::string& normal_mode) {
    if (normal_mode == "compute") return false;
    if (normal_mode == "use_provided" || normal_mode == "use_existing") return true;
    throw std::runtime_error("normal_mode must be 'compute' or 'use_provided'");
}
