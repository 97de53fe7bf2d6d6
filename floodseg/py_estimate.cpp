// Placeholder until parameter estimation lands.
#include <stdexcept>
#include "floodseg/bindings.hpp"
namespace floodseg {
py::tuple estimate_parameters_impl(const FloatArray&, std::uint64_t, std::uint32_t) {
    throw std::runtime_error("estimate_parameters is not built yet");
}
}  // namespace floodseg
