#pragma once
// Registration of the methods that every module's Progress class shares
// (binding layer only).

#include <memory>

#include <pybind11/pybind11.h>

#include "common/py_construct.hpp"

// Registers `Progress` (module-local, unique holder) with __init__, reset,
// request_cancel, cancelled, done and total; returns the class so that the
// module can add its own methods.
template <class State>
pybind11::class_<State, std::unique_ptr<State>> bind_progress_core(pybind11::module_& m) {
    namespace py = pybind11;
    py::class_<State, std::unique_ptr<State>> cls(m, "Progress", py::module_local());
    cls.def(py::init<>())
        .def("reset", &State::reset, py::arg("total"))
        .def("request_cancel", &State::request_cancel)
        .def("cancelled", &State::cancelled)
        .def("done", &State::done)
        .def("total", &State::total);
    construct_on_new(cls);
    return cls;
}
