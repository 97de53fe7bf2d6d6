#pragma once
// Parameter-dictionary getters: a missing key gives the default, a value is
// converted by pybind11 with implicit conversion allowed, and a value that
// does not convert raises pybind11's cast error (RuntimeError in Python).

#include <cstddef>
#include <cstdint>

#include <pybind11/pybind11.h>

template <class T>
T dict_get(const pybind11::dict& d, const char* key, T def) {
    if (!d) return def;
    pybind11::str k(key);
    int found = PyDict_Contains(d.ptr(), k.ptr());
    if (found < 0) throw pybind11::error_already_set();
    if (found == 0) return def;
    return pybind11::handle(PyDict_GetItemWithError(d.ptr(), k.ptr())).cast<T>();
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
