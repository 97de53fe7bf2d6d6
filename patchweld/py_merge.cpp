// merge_planar_regions: checks, copies, the merge run without the interpreter lock, result.

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/array_checks.hpp"
#include "common/py_aligned_input.hpp"
#include "patchweld/bindings.hpp"
#include "patchweld/merge_core.hpp"

namespace patchweld {

namespace {

void require_labels_array(const LabelArray& labels, py::ssize_t rows) {
    const bool shape_ok = labels.ndim() == 1 || (labels.ndim() == 2 && labels.shape(1) == 1);
    if (!shape_ok) throw std::runtime_error("labels must be a (N,) or (N,1) int array");
    if (labels.shape(0) != rows) throw std::runtime_error("labels length must match coords row count");
}

// None gives null; anything but a Progress of this module raises the cast error.
PatchweldProgressState* resolve_progress(const py::object& progress) {
    if (progress.is_none()) return nullptr;
    return progress.cast<PatchweldProgressState*>();
}

py::dict merge_stats(const MergeResult& r) {
    py::dict stats;
    stats["num_points"] = py::int_(r.num_points);
    stats["num_input_regions"] = py::int_(r.num_input_regions);
    stats["num_planar_regions"] = py::int_(r.num_planar_regions);
    stats["num_adjacency_pairs"] = py::int_(r.num_adjacency_pairs);
    stats["num_merge_candidates"] = py::int_(r.num_merge_candidates);
    stats["num_output_regions"] = py::int_(r.num_output_regions);
    stats["elapsed_seconds"] = py::float_(r.elapsed_seconds);
    stats["cancelled"] = py::bool_(r.cancelled);
    return stats;
}

}  // namespace

py::tuple merge_planar_regions_impl(const FloatArray& coords, const LabelArray& labels, const py::dict& params,
                                    const py::object& progress) {
    require_points_array(static_cast<long>(coords.ndim()), coords.shape(), "coords");
    const py::ssize_t rows = coords.shape(0);
    require_labels_array(labels, rows);

    std::vector<Point3f> points;
    load_points(coords, points, "coords");
    // Both label shapes are n contiguous int32 values in row order; copied
    // bytewise, since the array need not be aligned for int32.
    std::vector<std::int32_t> label_values = copy_elements(labels);

    const MergeParams merge_params = parse_merge_params(params);
    // Converted only now, so shape and parameter errors come first.
    PatchweldProgressState* state = resolve_progress(progress);

    MergeResult result;
    {
        // The run reads only the copies above; other threads may poll or cancel the Progress meanwhile.
        py::gil_scoped_release release;
        result = merge_planar_regions_core(points, label_values, merge_params, state);
    }

    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(result.labels.size()));
    if (!result.labels.empty()) {
        std::memcpy(out.mutable_data(), result.labels.data(), result.labels.size() * sizeof(std::int32_t));
    }
    py::dict stats = merge_stats(result);
    return py::make_tuple(out, stats);
}

}  // namespace patchweld
