// The merge test, contact counting, the union rule, and the four cancel checks of a merge run.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "patchweld_scripted_progress.hpp"
#include "patchweld/merge_core.hpp"
#include "patchweld/merge_run.hpp"

using namespace patchweld;

namespace {

RegionGeometry planar(Point3f centroid, Point3f normal) {
    RegionGeometry g;
    g.label = 0;
    g.point_count = 100;
    g.centroid = centroid;
    g.normal = normal;
    g.planarity = 1.0f;
    g.valid = true;
    return g;
}

// Two halves (labels 3 and 8) of a flat grid with spacing 0.01, `cols` x 6.
void flat_halves(int cols, std::vector<Point3f>& pts, std::vector<std::int32_t>& labels) {
    pts.clear();
    labels.clear();
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < cols; ++x) {
            pts.push_back({x * 0.01f, y * 0.01f, 0.0f});
            labels.push_back(x < cols / 2 ? 3 : 8);
        }
    }
}

}  // namespace

TEST(PatchweldMergeTest, AngleIgnoresNormalSign) {
    const RegionGeometry up = planar({0, 0, 0}, {0, 0, 1});
    const RegionGeometry down = planar({1, 0, 0}, {0, 0, -1});
    const RegionGeometry wall = planar({0, 0, 0}, {1, 0, 0});
    EXPECT_EQ(plane_angle_deg(up, down), 0.0f);
    EXPECT_EQ(plane_angle_deg(up, wall), 90.0f);
    MergeParams p;
    EXPECT_TRUE(passes_merge_test(up, down, 5, p));
    p.normal_angle_deg = 90.0f;
    p.plane_distance_threshold = 0.0f;
    EXPECT_TRUE(passes_merge_test(up, wall, 5, p));  // exactly 90 is not above 90
    // A NaN normal gives dot NaN, so the angle is taken as 0.
    RegionGeometry nan_normal = up;
    nan_normal.normal.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(plane_angle_deg(up, nan_normal), 0.0f);
}

TEST(PatchweldMergeTest, FloatOrderOfAngleAndPlaneDistance) {
    // dot = 0.827924013 exactly. arccos(x) * 180 / 3.1415927 in that order gives
    // 34.1139297; multiplying by 180 / 3.1415927, or dividing first, gives 34.1139259.
    const float x = 0.827924013f;
    const RegionGeometry up = planar({0, 0, 0}, {0, 0, 1});
    const RegionGeometry tilted = planar({0, 0, 0}, {std::sqrt(1.0f - x * x), 0, x});
    EXPECT_EQ(plane_angle_deg(up, tilted), 34.1139297f);

    // (x + y) + z gives 0.171199977; the other two associations give 0.171199992.
    const RegionGeometry a = planar({0, 0, 0}, {0.48f, 0.6f, 0.64f});
    const RegionGeometry b = planar({-0.049999997f, 0.159999996f, -0.379999995f}, {0.48f, 0.6f, 0.64f});
    EXPECT_EQ(plane_offset(a, b), 0.171199977f);
    MergeParams p;
    p.normal_angle_deg = 0.0f;
    p.plane_distance_threshold = 0.171199977f;
    EXPECT_TRUE(passes_merge_test(a, b, 5, p));
}

TEST(PatchweldMergeTest, EachSkip) {
    const RegionGeometry a = planar({0, 0, 0}, {0, 0, 1});
    const MergeParams p;
    EXPECT_TRUE(passes_merge_test(a, a, 5, p));
    EXPECT_FALSE(passes_merge_test(a, a, 4, p));

    RegionGeometry b = a;
    b.valid = false;
    EXPECT_FALSE(passes_merge_test(a, b, 5, p));
    b = a;
    b.point_count = 19;
    EXPECT_FALSE(passes_merge_test(b, a, 5, p));
    b = a;
    b.planarity = 0.59f;
    EXPECT_FALSE(passes_merge_test(a, b, 5, p));
    MergeParams nan_planarity = p;
    nan_planarity.planarity_threshold = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(passes_merge_test(a, b, 5, nan_planarity));

    // Plane distance: the larger of the two one-sided distances decides.
    b = planar({1, 0, 0.03f}, {0, 0, 1});
    EXPECT_TRUE(passes_merge_test(a, b, 5, p));
    b.centroid.z = 0.031f;
    EXPECT_FALSE(passes_merge_test(a, b, 5, p));
    b = planar({0, 0, 0.5f}, {1, 0, 0});  // b's plane holds a's centroid, a's plane is 0.5 from b's
    MergeParams wide = p;
    wide.normal_angle_deg = 90.0f;
    EXPECT_FLOAT_EQ(plane_offset(a, b), 0.5f);
    EXPECT_FALSE(passes_merge_test(a, b, 5, wide));
    b.centroid.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(passes_merge_test(a, b, 5, wide));  // a NaN distance never passes
}

TEST(PatchweldMergeTest, OneSidedPlaneDistanceOverTheThresholdKeepsThePairApart) {
    // The normals differ by 5 degrees (within the default 10). a's plane holds
    // b's centroid; b's tilted plane is sin 5 deg ~ 0.087 from a's centroid.
    const float s = std::sin(5.0f * 3.1415927f / 180.0f);
    const float c = std::cos(5.0f * 3.1415927f / 180.0f);
    const RegionGeometry a = planar({0, 0, 0}, {0, 0, 1});
    const RegionGeometry b = planar({1, 0, 0}, {s, 0, c});
    MergeParams p;
    ASSERT_LT(plane_angle_deg(a, b), p.normal_angle_deg);
    EXPECT_EQ(plane_offset(a, b), s);
    EXPECT_EQ(plane_offset(b, a), s);
    EXPECT_FALSE(passes_merge_test(a, b, 5, p));
    EXPECT_FALSE(passes_merge_test(b, a, 5, p));
    p.plane_distance_threshold = s;
    EXPECT_TRUE(passes_merge_test(a, b, 5, p));
    EXPECT_TRUE(passes_merge_test(b, a, 5, p));
}

TEST(PatchweldContacts, SaturatingCounts) {
    std::int32_t c = std::numeric_limits<std::int32_t>::max() - 1;
    saturating_increment(c);
    EXPECT_EQ(c, std::numeric_limits<std::int32_t>::max());
    saturating_increment(c);
    EXPECT_EQ(c, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_count(std::size_t(1) << 40), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_count(12), 12);
}

TEST(PatchweldContacts, BothSidesAndStrictRadius) {
    // Points 0 and 1 are 0.5 apart (squared 0.25 = r²): no contact. Point 2 is
    // 0.25 from point 0: one contact, counted from both sides. Point 3 is unlabelled.
    const std::vector<Point3f> pts = {{0, 0, 0}, {0.5f, 0, 0}, {0, 0.25f, 0}, {0, 0.1f, 0}};
    const std::vector<std::int32_t> labels = {4, 9, 1, -1};
    ContactMap contacts;
    ASSERT_TRUE(scan_contacts(pts, labels, 0.25f, {}, contacts));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts.at(LabelPair{1, 4}), 2);
}

TEST(PatchweldUnion, EqualRanksKeepTheFirstRoot) {
    DisjointSet<std::int32_t> s(4);
    s.unite(1, 0);
    EXPECT_EQ(s.find(0), 1);
    s.unite(2, 3);
    s.unite(3, 0);  // equal ranks: the root of the first argument (2) stays
    EXPECT_EQ(s.find(1), 2);
    EXPECT_EQ(s.rank[2], 2);
}

TEST(PatchweldRun, StagesOfACompletedRun) {
    std::vector<Point3f> pts;
    std::vector<std::int32_t> labels;
    flat_halves(10, pts, labels);
    ScriptedProgress progress;
    const MergeResult r = run_merge(pts, labels, MergeParams{}, &progress);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(progress.stages, (std::vector<std::string>{"Computing region geometry...", "Building adjacency graph...",
                                                         "Merging compatible planar regions...",
                                                         "Writing merged labels...", "Done"}));
    EXPECT_EQ(progress.polls, 4);  // geometry, point 0 of the scan, after the scan, after the merge
    EXPECT_EQ(progress.state.done(), 4);
    EXPECT_EQ(progress.state.total(), 4);
    EXPECT_EQ(r.labels, std::vector<std::int32_t>(60, 0));
    EXPECT_EQ(r.num_output_regions, 1);
    EXPECT_GT(r.elapsed_seconds, 0.0);
}

struct CancelCase {
    int cols;           // grid width: more than 10000 points gives further scan checks
    int cancel_from;    // first cancelled() call that sees the flag
    std::int32_t pairs, candidates;
    std::int64_t done;
    const char* stage;
};

class PatchweldCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(PatchweldCancel, LeavesInputLabelsAndTheCountersSoFar) {
    const CancelCase c = GetParam();
    std::vector<Point3f> pts;
    std::vector<std::int32_t> labels;
    flat_halves(c.cols, pts, labels);
    ScriptedProgress progress;
    progress.cancel_from = c.cancel_from;
    const MergeResult r = run_merge(pts, labels, MergeParams{}, &progress);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.labels, labels);
    EXPECT_EQ(r.num_points, static_cast<std::int32_t>(pts.size()));
    EXPECT_EQ(r.num_input_regions, 2);
    EXPECT_EQ(r.num_planar_regions, 2);
    EXPECT_EQ(r.num_adjacency_pairs, c.pairs);
    EXPECT_EQ(r.num_merge_candidates, c.candidates);
    EXPECT_EQ(r.num_output_regions, 0);
    EXPECT_EQ(r.elapsed_seconds, 0.0);
    EXPECT_EQ(progress.state.done(), c.done);
    EXPECT_EQ(progress.state.stage_text(), c.stage);
    EXPECT_TRUE(progress.state.cancelled());
}

INSTANTIATE_TEST_SUITE_P(
    EveryCheck, PatchweldCancel,
    ::testing::Values(CancelCase{10, 1, 0, 0, 0, "Computing region geometry..."},
                      CancelCase{10, 2, 0, 0, 1, "Building adjacency graph..."},
                      CancelCase{4200, 4, 0, 0, 1, "Building adjacency graph..."},  // at point 20000
                      CancelCase{10, 3, 1, 0, 1, "Building adjacency graph..."},
                      CancelCase{4200, 5, 1, 0, 1, "Building adjacency graph..."},  // 25200 points: 3 scan polls
                      CancelCase{10, 4, 1, 1, 2, "Merging compatible planar regions..."}));

TEST(PatchweldRun, ScanPollsEveryTenThousandPoints) {
    std::vector<Point3f> pts;
    std::vector<std::int32_t> labels;
    flat_halves(4200, pts, labels);  // 25200 points: polls at 0, 10000, 20000
    std::fill(labels.begin(), labels.end(), -1);
    ScriptedProgress progress;
    run_merge(pts, labels, MergeParams{}, &progress);
    EXPECT_EQ(progress.polls, 1 + 3 + 1 + 1);
}

TEST(PatchweldRun, RealProgressCancelledDuringGeometry) {
    // The run resets the progress (clearing the flag) and then blocks on the
    // mutex that this test holds; the flag raised meanwhile is seen at the
    // check after the geometry.
    std::vector<Point3f> pts;
    std::vector<std::int32_t> labels;
    flat_halves(10, pts, labels);
    PatchweldProgressState progress;
    progress.reset(-1);
    MergeResult r;
    {
        std::unique_lock<std::mutex> hold(progress.mutex);
        std::thread run([&] { r = merge_planar_regions_core(pts, labels, MergeParams{}, &progress); });
        while (progress.total() != 4) std::this_thread::yield();
        progress.request_cancel();
        hold.unlock();
        run.join();
    }
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.labels, labels);
    EXPECT_EQ(r.num_adjacency_pairs, 0);
    EXPECT_EQ(progress.done(), 0);
    EXPECT_EQ(progress.stage_text(), "Computing region geometry...");
}

TEST(PatchweldRun, NoProgressNeverCancels) {
    std::vector<Point3f> pts;
    std::vector<std::int32_t> labels;
    flat_halves(10, pts, labels);
    const MergeResult r = merge_planar_regions_core(pts, labels, MergeParams{}, nullptr);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.num_output_regions, 1);
}

TEST(PatchweldRun, LabelCountMismatchBeforeTouchingProgress) {
    PatchweldProgressState progress;
    progress.reset(9);
    progress.publish_stage(2, "x");
    EXPECT_THROW(merge_planar_regions_core({{0, 0, 0}}, {}, MergeParams{}, &progress), std::runtime_error);
    EXPECT_EQ(progress.total(), 9);
    EXPECT_EQ(progress.stage_text(), "x");
}
