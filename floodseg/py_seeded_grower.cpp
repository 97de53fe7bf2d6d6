// Placeholder until the grower lands.
#include <stdexcept>
#include "floodseg/bindings.hpp"
namespace floodseg {
std::unique_ptr<SeededGrowerSession> make_seeded_grower_session(const FloatArray&, const py::object&,
                                                                const std::string&, const py::dict&) {
    throw std::runtime_error("SeededGrower is not built yet");
}
py::tuple seeded_grower_grow(const SeededGrowerSession&, std::uint64_t) {
    throw std::runtime_error("SeededGrower is not built yet");
}
}  // namespace floodseg
