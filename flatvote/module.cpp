// Module definition of flatvote: the Progress class and segment_planes.

#include <pybind11/pybind11.h>

#include "common/py_progress.hpp"
#include "common/py_self_method.hpp"
#include "flatvote/bindings.hpp"

namespace py = pybind11;
using namespace flatvote;

namespace {

// Registers the Progress class with four extra readers for the plane-search snapshot, and the
// segment_planes entry point.
void init_flatvote_module(py::module_& m) {
    m.doc() = "Plane-only RANSAC segmentation";

    // Each reader takes the state's mutex, so Python can poll these while segment_planes runs with
    // the interpreter lock released.
    bind_progress_core<ProgressState>(m)
        .def("stage", self_method<ProgressState>(&ProgressState::read_stage))
        .def("planes_found", self_method<ProgressState>(&ProgressState::read_planes_found))
        .def("active_points_remaining", self_method<ProgressState>(&ProgressState::read_active_points_remaining))
        .def("current_best_support", self_method<ProgressState>(&ProgressState::read_current_best_support));

    // With these defaults, normals are computed and every setting starts from its FlatvoteParams
    // default before clamping.
    m.def("segment_planes", &segment_planes_impl, py::arg("coords"), py::arg("normals") = py::none(),
          py::arg("normal_mode") = "compute", py::arg("params") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(flatvote, m) { init_flatvote_module(m); }
