#pragma once
// Makes every Python instance of a bound class hold a constructed native
// object (binding layer only).
//
// pybind11 allocates the native object lazily and constructs it in __init__,
// so an instance made by __new__ alone (Progress.__new__(Progress), copy.copy,
// pickle) would hand its methods uninitialised memory. With the class's
// tp_new replaced, creating an instance runs the bound __init__ at once with
// the same arguments; the __init__ call that normally follows is ignored by
// pybind11 for an instance that is already constructed. __new__ reached
// through the base class is refused by Python ("is not safe"), since the
// class no longer shares the base's tp_new.

#include <pybind11/pybind11.h>

template <class Native>
struct ConstructOnNew {
    static inline newfunc base_new = nullptr;
    static inline PyObject* bound_init = nullptr;

    static PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        PyObject* self = base_new(type, args, kwargs);
        if (self == nullptr) return nullptr;
        const Py_ssize_t n = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
        PyObject* init_args = PyTuple_New(n + 1);
        if (init_args == nullptr) {
            Py_DECREF(self);
            return nullptr;
        }
        Py_INCREF(self);
        PyTuple_SET_ITEM(init_args, 0, self);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(init_args, i + 1, item);
        }
        PyObject* result = PyObject_Call(bound_init, init_args, kwargs);
        Py_DECREF(init_args);
        if (result == nullptr) {
            Py_DECREF(self);
            return nullptr;
        }
        Py_DECREF(result);
        return self;
    }
};

template <class Native, class... Options>
void construct_on_new(pybind11::class_<Native, Options...>& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    ConstructOnNew<Native>::base_new = type->tp_new;
    ConstructOnNew<Native>::bound_init = pybind11::object(cls.attr("__init__")).release().ptr();
    type->tp_new = &ConstructOnNew<Native>::make;
}
