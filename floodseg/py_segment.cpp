// Placeholder until the chunked segmentation lands.
#include <stdexcept>
#include "floodseg/bindings.hpp"
namespace floodseg {
py::tuple segment_planar_regions_impl(const FloatArray&, const py::object&, const std::string&,
                                      const py::dict&, const py::dict&, const py::dict&, ProgressState*) {
    throw std::runtime_error("segment_planar_regions is not built yet");
}
}  // namespace floodseg
