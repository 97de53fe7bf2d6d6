// segment_planes: input checks, parameters, normals, the extraction run and
// the Python result.

#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <pybind11/numpy.h>

#include "common/normal_mode.hpp"
#include "common/timing.hpp"
#include "flatvote/bindings.hpp"
#include "flatvote/plane_fit.hpp"
#include "flatvote/ransac.hpp"

namespace flatvote {

namespace {

// std::endl flushes, so each status line shows at once even while the extraction is busy.
void print_line(const std::string& text) { std::cout << text << std::endl; }

py::tuple vec3(const Point3f& p) {
    return py::make_tuple(static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z));
}

// Planes are appended in label order, so entry k of the list describes the points labelled k.
py::list plane_records(const SegmentationResult& result) {
    py::list planes;
    for (const DetectedPlane& plane : result.planes) {
        py::dict rec;
        rec["centroid"] = vec3(plane.centroid);
        rec["normal"] = vec3(plane.normal);
        rec["d"] = py::float_(static_cast<double>(plane.d));
        // size counts the points of the accepted connected component, the ones that received this
        // plane's label.
        rec["size"] = py::int_(plane.indices.size());
        planes.append(rec);
    }
    return planes;
}

}  // namespace

py::tuple segment_planes_impl(const FloatArray& coords, const py::object& normals, const std::string& normal_mode,
                              const py::dict& params, ProgressState* progress) {
    PointCloud cloud;
    load_coords(coords, cloud);
    const std::size_t n = cloud.pts.size();
    const FlatvoteParams p = parse_params(params);
    // The total is the point count, so done later measures assigned points against all points.
    if (progress != nullptr) progress->reset(static_cast<std::int64_t>(n));

    const bool compute = !normals_are_provided(normal_mode);
    // In compute mode the normals argument is ignored, and cloud.normals is filled only after the
    // tree exists.
    if (!compute) load_provided_normals(normals, cloud);

    const std::unique_ptr<PointCloudKDTree> tree = build_kdtree(cloud);
    const MonoClock::time_point t0 = MonoClock::now();
    SegmentationResult result;
    {
        // The normals and the extraction run without the interpreter lock so
        // that other Python threads can watch and cancel through `progress`.
        py::gil_scoped_release release;
        const char* stage = compute ? "Computing normals..." : "Using provided normals...";
        print_line(std::string("[flatvote] ") + stage);
        // This first snapshot shows all n points active and none assigned. Its cancel answer is
        // ignored, so a cancel first takes effect at extract_planes' own first report.
        if (progress != nullptr) progress->publish(FlatvoteRuntime{stage, 0, n, 0, 0, false});
        if (compute) estimate_unit_normals(cloud, *tree, p.epsilon);
        const PlaneProgressCallback report = make_report_plane_progress(progress);
        result = extract_planes(cloud, *tree, p, report);
    }

    py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(n));
    // Each entry is -1 for an unassigned point or its plane index. The copy takes n int32 values
    // straight from result.labels.
    if (n > 0) std::memcpy(labels.mutable_data(), result.labels.data(), n * sizeof(std::int32_t));
    std::size_t unassigned = 0;
    for (std::int32_t label : result.labels) unassigned += label == -1 ? 1 : 0;
    // The time covers normals, extraction and the label copy, but not loading or tree building.
    const double elapsed = elapsed_seconds(t0, MonoClock::now());

    py::dict info;
    info["num_points"] = py::int_(n);
    info["num_planes"] = py::int_(result.planes.size());
    info["num_unassigned"] = py::int_(unassigned);
    info["elapsed_seconds"] = py::float_(elapsed);
    // Also true when cancellation was requested after the last report the extraction read.
    info["cancelled"] = py::bool_(result.cancelled || (progress != nullptr && progress->cancelled()));
    info["planes"] = plane_records(result);

    // A fresh stream keeps the default double format (%g-like, six digits)
    // whatever state std::cout was left in.
    std::ostringstream done;
    done << "[flatvote] Done in " << elapsed << "s";
    print_line(done.str());
    return py::make_tuple(std::move(labels), std::move(info));
}

}  // namespace flatvote
