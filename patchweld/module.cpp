// Placeholder module definition.
#include <pybind11/pybind11.h>
PYBIND11_MODULE(patchweld, m) { m.doc() = "placeholder"; }
