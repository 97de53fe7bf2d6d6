#pragma once
// Registration of the methods that every module's Progress class shares
// (binding layer only).

#include <memory>

#include <pybind11/pybind11.h>

#include "common/py_construct.hpp"
#include "common/py_self_method.hpp"

// Registers `Progress` (module-local, unique holder) with __init__, reset,
// request_cancel, cancelled, done and total; returns the class so that the
// module can add its own methods (through self_method, so that None is never
// taken as `self`).
template <class State>
pybind11::class_<State, std::unique_ptr<State>> bind_progress_core(pybind11::module_& m) {
    namespace py = pybind11;
    py::class_<State, std::unique_ptr<State>> cls(m, "Progress", py::module_local());
    cls.def(py::init<>())
        .def("reset", self_method<State>(&State::reset), py::arg("total"))
        .def("request_cancel", self_method<State>(&State::request_cancel))
        .def("cancelled", self_method<State>(&State::cancelled))
        .def("done", self_method<State>(&State::done))
        .def("total", self_method<State>(&State::total));
    construct_on_new(cls);
    return cls;
}
