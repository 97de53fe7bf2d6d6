// Module definition of flatvote: the Progress class and segment_planes.

#include <pybind11/pybind11.h>

#include "flatvote/bindings.hpp"

namespace py = pybind11;
using namespace flatvote;

namespace {

void init_flatvote_module(py::module_& m) {
    m.doc() = "Plane-only RANSAC segmentation";

    py::class_<ProgressState, std::unique_ptr<ProgressState>>(m, "Progress", py::module_local())
        .def(py::init<>())
        .def("reset", &ProgressState::reset, py::arg("total"))
        .def("request_cancel", &ProgressState::request_cancel)
        .def("cancelled", &ProgressState::cancelled)
        .def("done", &ProgressState::done)
        .def("total", &ProgressState::total)
        .def("stage", &ProgressState::read_stage)
        .def("planes_found", &ProgressState::read_planes_found)
        .def("active_points_remaining", &ProgressState::read_active_points_remaining)
        .def("current_best_support", &ProgressState::read_current_best_support);

    m.def("segment_planes", &segment_planes_impl, py::arg("coords"), py::arg("normals") = py::none(),
          py::arg("normal_mode") = "compute", py::arg("params") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(flatvote, m) { init_flatvote_module(m); }
