#pragma once
// Parameter-dictionary getters: a missing key gives the default, a value is
// converted by pybind11 with implicit conversion allowed, and a value that
// does not convert raises pybind11's cast error (RuntimeError in Python).

#include <cstddef>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

// Dictionary containment test with the key as a str.
inline bool dict_contains(const pybind11::dict& d, const char* key) {
    if (!d) return false;
    const int found = PyDict_Contains(d.ptr(), pybind11::str(key).ptr());
    if (found < 0) throw pybind11::error_already_set();
    return found == 1;
}

template <class T>
T dict_get(const pybind11::dict& d, const char* key, T def) {
    if (!dict_contains(d, key)) return def;
    pybind11::str k(key);
    // Looking the key up and converting the value can run Python code that
    // changes the dictionary: the entry may be gone by the second lookup (it
    // then reads as missing), and the value is held by a strong reference so
    // that it outlives its own removal.
    PyObject* item = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (item == nullptr) {
        if (PyErr_Occurred()) throw pybind11::error_already_set();
        return def;
    }
    const auto value = pybind11::reinterpret_borrow<pybind11::object>(item);
    return value.cast<T>();
}

inline bool dict_get_bool(const pybind11::dict& d, const char* key, bool def) {
    return dict_get<bool>(d, key, def);
}
inline std::size_t dict_get_size(const pybind11::dict& d, const char* key, std::size_t def) {
    return dict_get<std::size_t>(d, key, def);
}
inline float dict_get_float(const pybind11::dict& d, const char* key, float def) {
    return dict_get<float>(d, key, def);
}
inline std::int32_t dict_get_int(const pybind11::dict& d, const char* key, std::int32_t def) {
    return dict_get<std::int32_t>(d, key, def);
}
inline std::uint32_t dict_get_uint32(const pybind11::dict& d, const char* key, std::uint32_t def) {
    return dict_get<std::uint32_t>(d, key, def);
}
// A text value (str, or bytes taken as their raw bytes).
inline std::string dict_get_text(const pybind11::dict& d, const char* key, const std::string& def) {
    return dict_get<std::string>(d, key, def);
}
