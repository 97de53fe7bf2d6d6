// Placeholder module definition.
#include <pybind11/pybind11.h>
PYBIND11_MODULE(flatvote, m) { m.doc() = "placeholder"; }
