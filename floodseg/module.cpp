// Module definition of floodseg: classes, functions, argument names and defaults.

#include <cstdint>
#include <mutex>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_construct.hpp"
#include "common/py_progress.hpp"
#include "floodseg/bindings.hpp"

namespace py = pybind11;
using namespace floodseg;

namespace {

py::list chunk_statuses(ProgressState& self) {
    py::list out;
    // The rows are copied under the mutex and become Python objects only after
    // it is released: creating objects can run Python code (garbage
    // collection), which may call reset() and so wait on this very mutex.
    std::vector<std::int64_t> attempts, regions, remaining;
    std::vector<double> fail_rate, fail_threshold;
    std::vector<std::uint8_t> phase;
    {
        // Never wait on a worker: a busy mutex gives an empty list.
        std::unique_lock<std::mutex> lock(self.mutex, std::try_to_lock);
        if (!lock.owns_lock()) return out;
        attempts = self.attempts;
        regions = self.regions;
        remaining = self.remaining;
        fail_rate = self.fail_rate;
        fail_threshold = self.fail_threshold;
        phase = self.phase;
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        py::dict row;
        row["chunk"] = py::int_(i);
        row["attempts"] = py::int_(attempts[i]);
        row["regions"] = py::int_(regions[i]);
        row["remaining"] = py::int_(remaining[i]);
        row["fail_rate"] = py::float_(fail_rate[i]);
        row["fail_threshold"] = py::float_(fail_threshold[i]);
        row["phase"] = py::int_(static_cast<int>(phase[i]));
        out.append(row);
    }
    return out;
}

void init_floodseg_module(py::module_& m) {
    m.doc() = "Planar floodseg module";

    bind_progress_core<ProgressState>(m).def("chunk_statuses", &chunk_statuses);

    py::class_<SeededGrowerSession, std::unique_ptr<SeededGrowerSession>> grower(m, "SeededGrower");
    grower
        .def(py::init(&make_seeded_grower_session), py::arg("coords"), py::arg("normals") = py::none(),
             py::kw_only(), py::arg("normal_mode") = "compute", py::arg("params") = py::dict())
        .def("grow", &seeded_grower_grow, py::arg("seed_index"));
    construct_on_new(grower);

    m.def("estimate_parameters", &estimate_parameters_impl, py::arg("coords"), py::kw_only(),
          py::arg("sample_size") = 50000, py::arg("seed") = 0);

    m.def("segment_planar_regions", &segment_planar_regions_impl, py::arg("coords"),
          py::arg("normals") = py::none(), py::kw_only(), py::arg("normal_mode") = "compute",
          py::arg("params") = py::dict(), py::arg("chunking") = py::dict(), py::arg("merge") = py::dict(),
          py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(floodseg, m) { init_floodseg_module(m); }
