// Routines of the plane extraction that Python cannot reach one by one, and
// the callback answers of extract_planes, driven deterministically.

#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/random_draw.hpp"
#include "flatvote/connectivity.hpp"
#include "flatvote/iteration_limit.hpp"
#include "flatvote/plane_fit.hpp"
#include "flatvote/progress.hpp"
#include "flatvote/ransac.hpp"

using namespace flatvote;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A cloud with its tree; the tree refers to the cloud, so both live together.
struct Scene {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;

    void add(Point3f p, Point3f n = {0.0f, 0.0f, 1.0f}) {
        cloud.pts.push_back(p);
        cloud.normals.push_back(n);
    }
    // nx * ny points on z = z0 with spacing `step`, starting at (x0, y0).
    void add_grid(int nx, int ny, float x0, float y0, float z0, float step) {
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < ny; ++j) add({x0 + step * static_cast<float>(i), y0 + step * static_cast<float>(j), z0});
    }
    void build() { tree = build_kdtree(cloud); }
};

// Records every snapshot and answers false at the first one that `stop` picks.
struct Recorder {
    std::vector<FlatvoteRuntime> seen;
    std::function<bool(const FlatvoteRuntime&)> stop = [](const FlatvoteRuntime&) { return false; };

    PlaneProgressCallback callback() {
        return [this](const FlatvoteRuntime& s) {
            seen.push_back(s);
            return !stop(s);
        };
    }
};

FlatvoteParams small_params() {
    FlatvoteParams p;
    p.epsilon = 0.01f;
    p.min_points = 20;
    p.cluster_epsilon = 0.05f;  // radius sqrt(0.05) ~ 0.22
    return p;
}

// Four separate horizontal patches of decreasing size at different heights.
Scene four_patches() {
    Scene s;
    s.add_grid(16, 16, 0.0f, 0.0f, 0.0f, 0.1f);   // 256
    s.add_grid(14, 14, 10.0f, 0.0f, 1.0f, 0.1f);  // 196
    s.add_grid(12, 12, 0.0f, 10.0f, 2.0f, 0.1f);  // 144
    s.add_grid(10, 10, 10.0f, 10.0f, 3.0f, 0.1f); // 100
    s.build();
    return s;
}

void expect_consistent(const SegmentationResult& r, std::size_t n) {
    ASSERT_EQ(r.labels.size(), n);
    std::vector<std::size_t> counts(r.planes.size(), 0);
    for (std::int32_t l : r.labels) {
        ASSERT_GE(l, -1);
        ASSERT_LT(l, static_cast<std::int32_t>(r.planes.size()));
        if (l >= 0) ++counts[static_cast<std::size_t>(l)];
    }
    for (std::size_t k = 0; k < r.planes.size(); ++k) {
        EXPECT_EQ(counts[k], r.planes[k].indices.size());
        for (std::uint64_t q : r.planes[k].indices) EXPECT_EQ(r.labels[q], static_cast<std::int32_t>(k));
    }
}

}  // namespace

TEST(AdaptiveIterationLimit, ExamplesAndUnlimitedCases) {
    EXPECT_EQ(adaptive_iteration_limit(500, 1000, 0.01f), 35u);
    EXPECT_EQ(adaptive_iteration_limit(200, 1000, 0.01f), 574u);
    EXPECT_EQ(adaptive_iteration_limit(100, 1000, 0.01f), 4603u);
    EXPECT_GT(adaptive_iteration_limit(50, 1000, 0.01f), 5000u);
    EXPECT_EQ(adaptive_iteration_limit(999, 1000, 0.01f), 1u);
    EXPECT_EQ(adaptive_iteration_limit(1000, 1000, 0.01f), 1u);
    EXPECT_EQ(adaptive_iteration_limit(1001, 1000, 0.01f), kUnlimitedIterations);
    EXPECT_EQ(adaptive_iteration_limit(2, 1000, 0.01f), kUnlimitedIterations);
    EXPECT_EQ(adaptive_iteration_limit(2, 2, 0.01f), kUnlimitedIterations);
    // A count far beyond the uint64 range saturates instead of converting.
    EXPECT_EQ(adaptive_iteration_limit(3, 4000000000ull, 1e-6f), kUnlimitedIterations);
    // A NaN probability gives a non-finite quotient, hence 1.
    EXPECT_EQ(adaptive_iteration_limit(500, 1000, kNaN), 1u);
}

TEST(LargestConnectedComponent, LargerPartWinsInDiscoveryOrder) {
    Scene s;
    for (int i = 0; i < 3; ++i) s.add({static_cast<float>(i) * 0.1f, 0.0f, 0.0f});         // rows 0-2
    for (int i = 0; i < 5; ++i) s.add({5.0f + static_cast<float>(i) * 0.1f, 0.0f, 0.0f});  // rows 3-7
    s.add({5.05f, 0.0f, 0.0f});  // row 8: links the chain but is not a member
    s.build();
    const std::vector<std::uint64_t> members{0, 1, 2, 3, 5, 6, 7};
    // Radius value 0.015 (radius ~0.12) links neighbours 0.1 apart, not 0.2 apart;
    // row 4 is left out, so 3 is cut off from 5-7 (row 8 does not bridge it either).
    EXPECT_EQ(largest_connected_component(*s.tree, members, 0.015f), (std::vector<std::uint64_t>{0, 1, 2}));
    const std::vector<std::uint64_t> all{0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<std::uint64_t> got = largest_connected_component(*s.tree, all, 0.015f);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.front(), 3u);
    EXPECT_EQ(got[1], 4u);
    EXPECT_EQ(got.back(), 7u);
    EXPECT_TRUE(largest_connected_component(*s.tree, {}, 0.015f).empty());
}

TEST(LargestConnectedComponent, EqualSizesKeepTheOneWithTheSmallestIndex) {
    Scene s;
    s.add({9.0f, 0.0f, 0.0f});
    s.add({0.0f, 0.0f, 0.0f});
    s.add({9.1f, 0.0f, 0.0f});
    s.add({0.1f, 0.0f, 0.0f});
    s.add({5.0f, 5.0f, 0.0f});
    s.build();
    EXPECT_EQ(largest_connected_component(*s.tree, {0, 1, 2, 3}, 0.015f), (std::vector<std::uint64_t>{0, 2}));
    // With the lone member 4 still unvisited after {0, 2}, the search goes on
    // and meets the equal component {1, 3}, which must not replace it.
    EXPECT_EQ(largest_connected_component(*s.tree, {0, 1, 2, 3, 4}, 0.015f), (std::vector<std::uint64_t>{0, 2}));
}

TEST(RefitPlane, TiltedPlaneAndDegenerateInput) {
    std::vector<Point3f> pts;
    std::vector<std::uint64_t> idx;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            const float x = static_cast<float>(i);
            const float y = static_cast<float>(j);
            pts.push_back({x, y, 2.0f + 0.5f * x});
            idx.push_back(idx.size());
        }
    PlaneFit fit;
    ASSERT_TRUE(refit_plane(pts, idx, fit));
    EXPECT_FLOAT_EQ(fit.centroid.x, 2.0f);
    EXPECT_FLOAT_EQ(fit.centroid.y, 2.0f);
    EXPECT_FLOAT_EQ(fit.centroid.z, 3.0f);
    const float len = std::sqrt(fit.normal.x * fit.normal.x + fit.normal.y * fit.normal.y + fit.normal.z * fit.normal.z);
    EXPECT_NEAR(len, 1.0f, 1e-6f);
    const float s = fit.normal.z > 0 ? 1.0f : -1.0f;
    EXPECT_NEAR(s * fit.normal.x, -0.5f / std::sqrt(1.25f), 1e-5f);
    EXPECT_NEAR(fit.normal.y, 0.0f, 1e-5f);
    EXPECT_NEAR(fit.d, -(fit.normal.x * 2.0f + fit.normal.y * 2.0f + fit.normal.z * 3.0f), 1e-6f);

    EXPECT_FALSE(refit_plane(pts, {0, 1}, fit));
    pts.push_back({kNaN, 0.0f, 0.0f});
    idx.push_back(pts.size() - 1);
    EXPECT_FALSE(refit_plane(pts, idx, fit));
}

TEST(EstimateUnitNormal, PlanarNeighbourhoodIsolatedPointAndNaN) {
    Scene s;
    s.add_grid(5, 5, 0.0f, 0.0f, 1.0f, 0.1f);
    s.add({50.0f, 50.0f, 50.0f});
    s.add({kNaN, 0.0f, 0.0f});
    s.build();
    estimate_unit_normals(s.cloud, *s.tree, 0.05f);
    const Point3f n = s.cloud.normals[12];
    EXPECT_NEAR(std::fabs(n.z), 1.0f, 1e-6f);
    EXPECT_NEAR(n.x, 0.0f, 1e-6f);
    const Point3f iso = s.cloud.normals[25];
    EXPECT_EQ(iso.x, 0.0f);
    EXPECT_EQ(iso.y, 0.0f);
    EXPECT_EQ(iso.z, 1.0f);
    EXPECT_EQ(s.cloud.normals[26].z, 1.0f);
}

TEST(ReportPlaneProgress, PublishesAndAnswers) {
    EXPECT_TRUE(make_report_plane_progress(nullptr)(FlatvoteRuntime{"x", 1, 2, 3, 4, true}));

    ProgressState p;
    p.reset(10);
    EXPECT_EQ(p.read_active_points_remaining(), 10);
    PlaneProgressCallback report = make_report_plane_progress(&p);
    EXPECT_TRUE(report(FlatvoteRuntime{"planes=1 | remaining=6", 1, 6, 0, 4, false}));
    EXPECT_EQ(p.done(), 4);
    EXPECT_EQ(p.read_stage(), "planes=1 | remaining=6");
    EXPECT_EQ(p.read_planes_found(), 1);
    EXPECT_EQ(p.read_active_points_remaining(), 6);
    p.request_cancel();
    EXPECT_FALSE(report(FlatvoteRuntime{"Searching plane 2...", 1, 6, 5, 4, false}));
    EXPECT_EQ(p.read_current_best_support(), 5);
    EXPECT_FALSE(report(FlatvoteRuntime{"Done", 1, 6, 0, 4, true}));
    EXPECT_EQ(p.done(), 10);  // a finished snapshot moves done to total
    p.reset(3);
    EXPECT_FALSE(p.cancelled());
    EXPECT_EQ(p.read_stage(), "Idle");
    EXPECT_EQ(p.done(), 0);
}

TEST(ExtractPlanes, SingleExactPlaneTakesEveryPointAfterOneScoredSample) {
    Scene s;
    s.add_grid(12, 12, 0.0f, 0.0f, 0.0f, 0.1f);
    s.build();
    Recorder rec;
    rec.stop = [](const FlatvoteRuntime&) { return false; };
    const SegmentationResult r = extract_planes(s.cloud, *s.tree, small_params(), rec.callback());
    EXPECT_FALSE(r.cancelled);
    ASSERT_EQ(r.planes.size(), 1u);
    EXPECT_EQ(r.planes[0].indices.size(), 144u);
    expect_consistent(r, 144);
    // start, the one improvement (limit 1 ends the sampling), acceptance, completion.
    ASSERT_EQ(rec.seen.size(), 4u);
    EXPECT_EQ(rec.seen[0].stage, "Searching plane 1...");
    EXPECT_EQ(rec.seen[0].active_points_remaining, 144u);
    EXPECT_EQ(rec.seen[1].stage, "Searching plane 1...");
    EXPECT_EQ(rec.seen[1].current_best_support, 144u);
    EXPECT_EQ(rec.seen[2].stage, "planes=1 | remaining=0");
    EXPECT_EQ(rec.seen[2].planes_found, 1u);
    EXPECT_EQ(rec.seen[2].done, 144u);
    EXPECT_EQ(rec.seen[3].stage, "Done");
    EXPECT_TRUE(rec.seen[3].finished);
    EXPECT_EQ(rec.seen[3].done, 144u);
    EXPECT_NEAR(std::fabs(r.planes[0].normal.z), 1.0f, 1e-6f);
}

TEST(ExtractPlanes, CandidateCentreSumsTheThirdPointLast) {
    // Seed 105 draws positions 0, 1, 2 first, and one sample is all the
    // search gets. The centre's y is (0.4 + (0.9 + 0.8)) / 3 = 0.700000048;
    // summing 0.9 + (0.8 + 0.4) or 0.8 + (0.9 + 0.4) gives 0.699999988. Point 3
    // is exactly epsilon from the plane through the first centre and a little
    // farther from the other two, so only the right order reaches 4 inliers.
    std::mt19937 draws(105);
    for (std::uint64_t expected : {0u, 1u, 2u}) ASSERT_EQ(draw_position(draws, 4), expected);
    Scene s;
    s.add({0.4f, 0.9f, 0.06f});
    s.add({0.0f, 0.8f, 0.02f});
    s.add({0.0f, 0.4f, 0.0f});
    s.add({0.5f, 0.5f, 0.03f});
    s.build();
    FlatvoteParams p;
    p.seed = 105;
    p.epsilon = 0.018655503f;
    p.min_points = 4;
    p.cluster_epsilon = 10.0f;
    p.max_iterations_per_plane = 1;
    Recorder rec;
    const SegmentationResult r = extract_planes(s.cloud, *s.tree, p, rec.callback());
    ASSERT_GE(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[1].current_best_support, 4u);
    ASSERT_EQ(r.planes.size(), 1u);
    EXPECT_EQ(r.labels, (std::vector<std::int32_t>{0, 0, 0, 0}));
}

TEST(ExtractPlanes, DegenerateInputsCompleteWithoutPlanes) {
    Scene line;
    for (int i = 0; i < 300; ++i) line.add({static_cast<float>(i) * 0.01f, 0.0f, 0.0f});
    line.build();
    Recorder rec;
    FlatvoteParams p = small_params();
    p.max_iterations_per_plane = 100;
    SegmentationResult r = extract_planes(line.cloud, *line.tree, p, rec.callback());
    EXPECT_TRUE(r.planes.empty());
    EXPECT_FALSE(r.cancelled);
    // Every sample is wasted, so no periodic snapshot is sent either.
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[1].stage, "Done");
    for (std::int32_t l : r.labels) EXPECT_EQ(l, -1);

    Scene few;
    few.add_grid(3, 3, 0.0f, 0.0f, 0.0f, 0.1f);
    few.build();
    Recorder rec2;
    r = extract_planes(few.cloud, *few.tree, small_params(), rec2.callback());
    EXPECT_TRUE(r.planes.empty());
    ASSERT_EQ(rec2.seen.size(), 2u);
    EXPECT_EQ(rec2.seen[1].active_points_remaining, 9u);

    Scene empty;
    empty.build();
    Recorder rec3;
    r = extract_planes(empty.cloud, *empty.tree, small_params(), rec3.callback());
    EXPECT_TRUE(r.labels.empty());
    ASSERT_EQ(rec3.seen.size(), 2u);
}

TEST(ExtractPlanes, DistantCoplanarPatchesBecomeTwoPlanesInSizeOrder) {
    Scene s;
    s.add_grid(8, 8, 5.0f, 0.0f, 0.0f, 0.1f);    // 64, rows 0-63
    s.add_grid(12, 12, 0.0f, 0.0f, 0.0f, 0.1f);  // 144, rows 64-207
    s.build();
    Recorder rec;
    const SegmentationResult r = extract_planes(s.cloud, *s.tree, small_params(), rec.callback());
    ASSERT_EQ(r.planes.size(), 2u);
    EXPECT_EQ(r.planes[0].indices.size(), 144u);
    EXPECT_EQ(r.planes[1].indices.size(), 64u);
    EXPECT_EQ(r.labels[0], 1);
    EXPECT_EQ(r.labels[64], 0);
    expect_consistent(r, 208);
    std::vector<std::string> accepts;
    std::vector<std::uint64_t> done;
    for (const FlatvoteRuntime& snap : rec.seen) {
        if (snap.stage.rfind("planes=", 0) != 0) continue;
        accepts.push_back(snap.stage);
        done.push_back(snap.done);
        EXPECT_EQ(snap.current_best_support, 0u);
    }
    EXPECT_EQ(accepts, (std::vector<std::string>{"planes=1 | remaining=64", "planes=2 | remaining=0"}));
    EXPECT_EQ(done, (std::vector<std::uint64_t>{144, 208}));
    // Searches of the second plane report one plane found and the 64 active points.
    bool second_search = false;
    for (const FlatvoteRuntime& snap : rec.seen) {
        if (snap.stage != "Searching plane 2...") continue;
        second_search = true;
        EXPECT_EQ(snap.planes_found, 1u);
        EXPECT_EQ(snap.active_points_remaining, 64u);
        EXPECT_EQ(snap.done, 144u);
    }
    EXPECT_TRUE(second_search);
}

TEST(ExtractPlanes, CancelAnswersKeepThePlanesAcceptedBefore) {
    Scene s = four_patches();
    const std::size_t n = s.cloud.pts.size();
    const FlatvoteParams p = small_params();

    Recorder full;
    const SegmentationResult complete = extract_planes(s.cloud, *s.tree, p, full.callback());
    ASSERT_EQ(complete.planes.size(), 4u);

    Recorder at_search;
    at_search.stop = [](const FlatvoteRuntime& snap) { return snap.stage == "Searching plane 3..."; };
    SegmentationResult r = extract_planes(s.cloud, *s.tree, p, at_search.callback());
    EXPECT_TRUE(r.cancelled);
    ASSERT_EQ(r.planes.size(), 2u);
    expect_consistent(r, n);
    EXPECT_EQ(r.planes[1].indices, complete.planes[1].indices);
    EXPECT_EQ(at_search.seen.back().planes_found, 2u);
    EXPECT_NE(at_search.seen.back().current_best_support, 0u);

    Recorder at_accept;
    at_accept.stop = [](const FlatvoteRuntime& snap) { return snap.stage.rfind("planes=3", 0) == 0; };
    r = extract_planes(s.cloud, *s.tree, p, at_accept.callback());
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.planes.size(), 3u);
    expect_consistent(r, n);

    Recorder at_start;
    at_start.stop = [](const FlatvoteRuntime&) { return true; };
    r = extract_planes(s.cloud, *s.tree, p, at_start.callback());
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.planes.empty());
    EXPECT_EQ(at_start.seen.size(), 1u);

    // No snapshot follows the one answered false; a cancelled run never reports "Done".
    for (const Recorder* rec : {&at_search, &at_accept, &at_start}) {
        for (const FlatvoteRuntime& snap : rec->seen) EXPECT_FALSE(snap.finished);
    }
    EXPECT_EQ(at_accept.seen.back().stage.rfind("planes=3", 0), 0u);
}

TEST(ExtractPlanes, PeriodicSnapshotCanCancelASearch) {
    // A noisy patch whose best support never reaches min_points: the sampling
    // runs to the hard limit and reports every 100th scored sample.
    Scene s;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 400; ++i) s.add({u(gen), u(gen), 0.2f * u(gen)});
    s.build();
    FlatvoteParams p = small_params();
    p.min_points = 390;
    p.normal_threshold_deg = 89.9f;
    p.max_iterations_per_plane = 3000;
    Recorder rec;
    std::uint64_t last_support = 0;
    rec.stop = [&last_support](const FlatvoteRuntime& snap) {
        const bool repeat = snap.current_best_support != 0 && snap.current_best_support == last_support;
        last_support = snap.current_best_support;
        return repeat;
    };
    const SegmentationResult r = extract_planes(s.cloud, *s.tree, p, rec.callback());
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.planes.empty());
}

TEST(ExtractPlanes, PeriodicSnapshotsFollowTheSampleCountIncludingWastedSamples) {
    // The corners of a tetrahedron with min_points 4: every sample of three
    // distinct corners scores 3 inliers, so the search never reaches
    // min_points and runs its whole budget. Only draws of three distinct
    // positions (24 of 64) are scored, and a periodic snapshot goes out only
    // when sample number 100, 200, ... is one of them: about 37 of the 100
    // multiples, not every one of them and not one per 100 scored samples.
    Scene s;
    const Point3f m{0.267261f, 0.534522f, 0.801784f};  // agrees with every face
    s.add({0.0f, 0.0f, 0.0f}, m);
    s.add({1.0f, 0.0f, 0.0f}, m);
    s.add({0.0f, 1.0f, 0.0f}, m);
    s.add({0.0f, 0.0f, 1.0f}, m);
    s.build();
    FlatvoteParams p = small_params();
    p.min_points = 4;
    p.normal_threshold_deg = 89.9f;
    p.max_iterations_per_plane = 10000;
    Recorder rec;
    rec.stop = [](const FlatvoteRuntime&) { return false; };
    const SegmentationResult r = extract_planes(s.cloud, *s.tree, p, rec.callback());
    EXPECT_TRUE(r.planes.empty());
    ASSERT_GE(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[1].current_best_support, 3u);  // the first scored sample improves
    std::size_t periodic = 0;
    for (std::size_t k = 2; k + 1 < rec.seen.size(); ++k) {
        EXPECT_EQ(rec.seen[k].stage, "Searching plane 1...");
        EXPECT_EQ(rec.seen[k].current_best_support, 3u);
        EXPECT_EQ(rec.seen[k].active_points_remaining, 4u);
        ++periodic;
    }
    EXPECT_GT(periodic, 15u);
    EXPECT_LT(periodic, 65u);
    EXPECT_EQ(rec.seen.back().stage, "Done");
}

TEST(ExtractPlanes, SameSeedSameResultAndNonFiniteDataIsHarmless) {
    Scene s;
    std::mt19937 gen(11);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (int i = 0; i < 600; ++i) s.add({u(gen), u(gen), noise(gen)});
    for (int i = 0; i < 400; ++i) s.add({u(gen), 3.0f + noise(gen), u(gen)}, {0.0f, 1.0f, 0.0f});
    s.add({kNaN, 0.0f, 0.0f});
    s.add({std::numeric_limits<float>::infinity(), 0.0f, 0.0f});
    s.add({0.5f, 0.5f, 0.0f}, {kNaN, kNaN, kNaN});
    s.add({0.6f, 0.5f, 0.0f}, {0.0f, 0.0f, 0.0f});
    s.build();
    FlatvoteParams p = small_params();
    p.seed = 42;
    Recorder a, b;
    const SegmentationResult r1 = extract_planes(s.cloud, *s.tree, p, a.callback());
    const SegmentationResult r2 = extract_planes(s.cloud, *s.tree, p, b.callback());
    EXPECT_EQ(r1.labels, r2.labels);
    ASSERT_EQ(r1.planes.size(), r2.planes.size());
    ASSERT_GE(r1.planes.size(), 2u);
    for (std::size_t k = 0; k < r1.planes.size(); ++k) {
        EXPECT_EQ(r1.planes[k].indices, r2.planes[k].indices);
        EXPECT_EQ(r1.planes[k].d, r2.planes[k].d);
    }
    expect_consistent(r1, s.cloud.pts.size());
    for (std::size_t row = 1000; row < 1004; ++row) EXPECT_EQ(r1.labels[row], -1);
}
