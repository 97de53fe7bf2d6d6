// Module definition of patchweld: the Progress class and merge_planar_regions.

#include <pybind11/pybind11.h>

#include "patchweld/bindings.hpp"

namespace py = pybind11;
using namespace patchweld;

PYBIND11_MODULE(patchweld, m) {
    m.doc() = "Planar region merging for instance fields";

    py::class_<PatchweldProgressState, std::unique_ptr<PatchweldProgressState>>(m, "Progress", py::module_local())
        .def(py::init<>())
        .def("reset", &PatchweldProgressState::reset, py::arg("total"))
        .def("request_cancel", &PatchweldProgressState::request_cancel)
        .def("cancelled", &PatchweldProgressState::cancelled)
        .def("done", &PatchweldProgressState::done)
        .def("total", &PatchweldProgressState::total)
        .def("stage", &PatchweldProgressState::stage_text);

    // `progress` is a plain object: merge_planar_regions_impl converts it after its own checks.
    m.def("merge_planar_regions", &merge_planar_regions_impl, py::arg("coords"), py::arg("labels"),
          py::arg("params") = py::dict(), py::arg("progress") = py::none());
}
