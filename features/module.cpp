// Module definition of features: classes, functions and argument names.

#include <pybind11/pybind11.h>

#include "common/py_construct.hpp"
#include "common/py_progress.hpp"
#include "common/py_self_method.hpp"
#include "features/bindings.hpp"

namespace py = pybind11;
using namespace features;

namespace {

// Argument names given through py::arg become the Python keyword names, so renaming one changes
// how callers must spell their arguments.
void init_features_module(py::module_& m) {
    m.doc() = "Point cloud feature utilities";

    // VoxelHash is held by a unique_ptr, and __len__ goes through self_method, so calling it with
    // None raises TypeError instead of running on a null object.
    py::class_<VoxelHashIndex, std::unique_ptr<VoxelHashIndex>> voxel_hash(m, "VoxelHash");
    voxel_hash.def(py::init<>()).def("__len__", self_method<VoxelHashIndex>(&VoxelHashIndex::size));
    construct_on_new(voxel_hash);

    bind_progress_core<ProgressState>(m);

    m.def("voxel_key", &voxel_key_impl, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("inv_s"));

    m.def("compute_voxel_hash", &compute_voxel_hash_impl, py::arg("positive_coords"), py::arg("inv_s"));

    m.def("get_neighbor_inds_radius", &get_neighbor_inds_radius_impl, py::arg("radius"), py::arg("query"),
          py::arg("voxel_size"), py::arg("voxel_hash"), py::arg("positive_coords"));

    // progress defaults to None, which arrives as a null ProgressState pointer, and the run then
    // counts no progress.
    m.def("compute_pcd_features", &compute_pcd_features_impl, py::arg("radius"), py::arg("voxel_size"),
          py::arg("positive_coords"), py::arg("voxel_hash"), py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(features, m) { init_features_module(m); }
