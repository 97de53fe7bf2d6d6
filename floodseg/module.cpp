// Module definition of floodseg: classes, functions, argument names and defaults.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_progress.hpp"
#include "floodseg/bindings.hpp"

namespace py = pybind11;
using namespace floodseg;

namespace {

py::list chunk_statuses(ProgressState& self) {
    py::list out;
    // Never wait on a worker: a busy mutex gives an empty list.
    std::unique_lock<std::mutex> lock(self.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return out;
    for (std::size_t i = 0; i < self.attempts.size(); ++i) {
        py::dict row;
        row["chunk"] = py::int_(i);
        row["attempts"] = py::int_(self.attempts[i]);
        row["regions"] = py::int_(self.regions[i]);
        row["remaining"] = py::int_(self.remaining[i]);
        row["fail_rate"] = py::float_(self.fail_rate[i]);
        row["fail_threshold"] = py::float_(self.fail_threshold[i]);
        row["phase"] = py::int_(static_cast<int>(self.phase[i]));
        out.append(row);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(floodseg, m) {
    m.doc() = "Planar floodseg module";

    bind_progress_core<ProgressState>(m).def("chunk_statuses", &chunk_statuses);

    py::class_<SeededGrowerSession, std::unique_ptr<SeededGrowerSession>>(m, "SeededGrower")
        .def(py::init(&make_seeded_grower_session), py::arg("coords"), py::arg("normals") = py::none(),
             py::kw_only(), py::arg("normal_mode") = "compute", py::arg("params") = py::dict())
        .def("grow", &seeded_grower_grow, py::arg("seed_index"));

    m.def("estimate_parameters", &estimate_parameters_impl, py::arg("coords"), py::kw_only(),
          py::arg("sample_size") = 50000, py::arg("seed") = 0);

    m.def("segment_planar_regions", &segment_planar_regions_impl, py::arg("coords"),
          py::arg("normals") = py::none(), py::kw_only(), py::arg("normal_mode") = "compute",
          py::arg("params") = py::dict(), py::arg("chunking") = py::dict(), py::arg("merge") = py::dict(),
          py::arg("progress") = py::none());
}
