#pragma once
// Plain records passed between the plane-extraction call and its RANSAC loop.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace flatvote {

// Parameters of one call after reading and clamping.
struct FlatvoteParams {
    float epsilon = 0.03f;                 // plane-distance tolerance, normal-search radius value
    std::uint64_t min_points = 100;        // smallest accepted support
    float normal_threshold_deg = 25.0f;    // largest point/plane normal angle
    float cluster_epsilon = -1.0f;         // connectivity radius value; <= 0 (or NaN) means epsilon
    float probability = 0.01f;             // accepted chance of missing the best plane
    std::uint64_t max_iterations_per_plane = 5000;
    std::uint32_t seed = 0;
};

struct DetectedPlane {
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Point3f normal{0.0f, 0.0f, 1.0f};  // unit, sign as the eigen-solver returns it
    float d = 0.0f;                    // normal . p + d = 0 on the plane
    std::vector<std::uint64_t> indices;  // in the order the connectivity filter reached them
};

struct SegmentationResult {
    std::vector<std::int32_t> labels;  // -1 or the index of the point's plane
    std::vector<DetectedPlane> planes;  // in acceptance order; plane i carries label i
    bool cancelled = false;
};

}  // namespace flatvote
