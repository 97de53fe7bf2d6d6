// flatvote's normals, refits and whole runs give the same bits whatever cache
// sizes Eigen is told, on planes of thousands of points and neighbourhoods
// of over a thousand.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "cache_sizes.hpp"
#include "digest_support.hpp"
#include "flatvote/plane_fit.hpp"
#include "flatvote/ransac.hpp"

using namespace flatvote;

namespace {

using namespace cache_sizes;

// Hashes every stored field of a fit, so a change in any bit of the centroid, the normal or d
// changes the digest.
void add_fit(digest_support::Fnv1a& h, const PlaneFit& fit) {
    h.point(fit.centroid);
    h.point(fit.normal);
    h.value(fit.d);
}

TEST(CacheSizes, RefitIgnoresThem) {
    for (std::size_t n : {1500u, 5000u, 25000u}) {
        const std::vector<Point3f> pts = dense_patch(static_cast<std::uint32_t>(n), n);
        std::vector<std::uint64_t> component(n);
        // The component lists every row 0..n-1, so the refit covers the whole patch of n points.
        std::iota(component.begin(), component.end(), std::uint64_t{0});
        // The lambda reduces each run to one 64-bit digest, which is what gets compared across
        // cache settings.
        expect_same_under_every_cache_size([&] {
            PlaneFit fit;
            EXPECT_TRUE(refit_plane(pts, component, fit));
            digest_support::Fnv1a h;
            add_fit(h, fit);
            return h.h;
        });
    }
}

TEST(CacheSizes, ComputedNormalsIgnoreThem) {
    PointCloud cloud;
    cloud.pts = dense_patch(5, 6000);
    const auto tree = build_kdtree(cloud);
    expect_same_under_every_cache_size([&] {
        // Recomputed inside each run, so every digest is of the normals produced under that
        // setting.
        estimate_unit_normals(cloud, *tree, 0.05f);
        digest_support::Fnv1a h;
        for (const Point3f& n : cloud.normals) h.point(n);
        return h.h;
    });
}

// A run whose planes, all refitted, hold thousands of points each.
TEST(CacheSizes, ExtractedPlanesIgnoreThem) {
    digest_support::Draw d(9);
    PointCloud cloud;
    digest_support::add_room(d, 6000.0f, 200, cloud.pts, cloud.normals);
    const auto tree = build_kdtree(cloud);
    FlatvoteParams p;
    p.epsilon = 0.01f;
    p.min_points = 500;
    p.seed = 4;
    expect_same_under_every_cache_size([&] {
        // The callback always answers true, so no run is cancelled.
        const SegmentationResult r = extract_planes(cloud, *tree, p, [](const FlatvoteRuntime&) { return true; });
        EXPECT_GE(r.planes.size(), 6u);
        digest_support::Fnv1a h;
        // Labels, then each plane's centroid, normal and d in plane order, all enter the digest.
        h.values(r.labels);
        for (const DetectedPlane& plane : r.planes) {
            h.point(plane.centroid);
            h.point(plane.normal);
            h.value(plane.d);
        }
        return h.h;
    });
}

}  // namespace
