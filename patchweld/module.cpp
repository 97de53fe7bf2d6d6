// Module definition of patchweld: the Progress class and merge_planar_regions.

#include <pybind11/pybind11.h>

#include "common/py_progress.hpp"
#include "common/py_self_method.hpp"
#include "patchweld/bindings.hpp"

namespace py = pybind11;
using namespace patchweld;

namespace {

void init_patchweld_module(py::module_& m) {
    m.doc() = "Planar region merging for instance fields";

    bind_progress_core<PatchweldProgressState>(m).def(
        "stage", self_method<PatchweldProgressState>(&PatchweldProgressState::stage_text));

    // `progress` is a plain object: merge_planar_regions_impl converts it after its own checks.
    m.def("merge_planar_regions", &merge_planar_regions_impl, py::arg("coords"), py::arg("labels"),
          py::arg("params") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(patchweld, m) { init_patchweld_module(m); }
