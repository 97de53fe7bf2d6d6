#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "floodseg/chunk_worker.hpp"
#include "floodseg/segmentation.hpp"

using namespace floodseg;

TEST(FailureWindow, StopRule) {
    struct Case {
        float threshold;
        std::vector<int> outcomes;  // 1 failed
        bool stops;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {0.9f, {1, 1, 1, 1, 1, 1, 1, 1}, true},        // 8/8 reaches 0.9
        {0.9f, {0, 1, 1, 1, 1, 1, 1, 1}, false},       // 7/8 falls short
        {0.9f, {1, 1, 1, 1, 1, 1, 1}, false},          // never before the window is full
        {0.5f, {0, 1, 0, 1, 0, 1, 0, 1}, true},        // 4 of 8
        {0.5f, {0, 1, 0, 1, 0, 1, 0, 0}, false},       // 3 of 8
        {0.9f, {0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, true},  // the ring drops the oldest outcomes
        {nan, {0, 1, 1, 1, 1, 1, 1, 1}, false},        // NaN: 7 consecutive failures go on
        {nan, {0, 1, 1, 1, 1, 1, 1, 1, 1}, true},      // NaN: 8 consecutive failures stop
    };
    for (const Case& c : cases) {
        FailureWindow w(8);
        std::uint64_t consecutive = 0;
        for (int o : c.outcomes) {
            w.push(o == 1);
            consecutive = o == 1 ? consecutive + 1 : 0;
        }
        EXPECT_EQ(growth_should_stop(w, c.threshold, consecutive), c.stops);
    }
    FailureWindow w(8);
    EXPECT_EQ(w.rate(), 0.0f);
    for (int k = 0; k < 9; ++k) w.push(k != 8);
    EXPECT_EQ(w.fill(), 8u);
    EXPECT_EQ(w.failures(), 7u);
    EXPECT_EQ(w.rate(), 7.0f / 8.0f);
    EXPECT_THROW(FailureWindow(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
}

// Peak resident memory of this process in KiB.
static long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(FailureWindow, LargeWindowOnlyCostsTheSlotsInUse) {
    // Every worker of a run holds its own window; slots that no attempt has
    // reached yet must not take memory, or a large failrate_window would
    // exhaust memory before a single attempt.
    const long before = peak_rss_kib();
    FailureWindow w(std::uint64_t(1) << 31);
    for (int k = 0; k < 1000; ++k) w.push(k % 4 == 0);
    EXPECT_FALSE(w.full());
    EXPECT_EQ(w.fill(), 1000u);
    EXPECT_EQ(w.failures(), 250u);
    // Touching every slot would cost 2 GiB; the sanitizer's shadow of the
    // block alone costs an eighth of that.
    EXPECT_LT(peak_rss_kib() - before, 1024L * 1024);
}

TEST(ChunkWorkerLines, Stage3DueAndAttemptLine) {
    auto due = [](std::uint64_t total) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t n = 1; n <= total; ++n)
            if (stage3_line_due(n, total)) out.push_back(n);
        return out;
    };
    EXPECT_EQ(due(25), (std::vector<std::uint64_t>{1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 25}));
    EXPECT_EQ(due(9).size(), 9u);
    EXPECT_EQ(due(100), (std::vector<std::uint64_t>{1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(due(1), (std::vector<std::uint64_t>{1}));

    std::ostringstream line;
    write_attempt_line(line, 2, 0.25f, 0.9f, 7, 512);
    EXPECT_EQ(line.str(), "Region attempts: failed=2\trolling_fail_rate=0.25/0.9\tregions=7\tremaining=512");
    std::ostringstream odd;
    write_attempt_line(odd, 0, 1.0f, -std::numeric_limits<float>::quiet_NaN(), 0, 0);
    EXPECT_EQ(odd.str(), "Region attempts: failed=0\trolling_fail_rate=1/nan\tregions=0\tremaining=0");
}

namespace {

// A flat grid of nx × ny points at spacing h on z = 0, normals (0, 0, 1),
// one chunk holding all of it (or nothing).
struct WorkerRun {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
    std::vector<Chunk> chunks;
    std::vector<ChunkResult> results;
    ProgressState progress;
    std::atomic<std::uint64_t> finished{0};
    std::mutex out_mutex;
    FirstError errors;
    const std::exception_ptr& first = errors.kept();

    WorkerRun(int nx, int ny, float h, std::size_t chunk_count = 1, bool fill_chunk = true) {
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < ny; ++j) {
                cloud.pts.push_back(Point3f{i * h, j * h, 0.0f});
                cloud.normals.push_back(Point3f{0.0f, 0.0f, 1.0f});
            }
        tree = build_kdtree(cloud);
        chunks.resize(chunk_count);
        for (std::size_t c = 0; c < chunk_count; ++c) {
            chunks[c].id = c;
            if (!fill_chunk) continue;
            for (std::size_t i = 0; i < cloud.pts.size(); ++i) {
                chunks[c].core.push_back(i);
                chunks[c].halo.insert(i);
            }
        }
        results.resize(chunk_count);
        progress.reset(static_cast<std::int64_t>(chunk_count) + 4);
        progress.size_rows(chunk_count);
    }

    // With `compute`, the worker reads normals estimated from the points (as
    // a segmentation run computes them) instead of the given ones.
    void run(std::uint64_t c, const FloodsegParams& p, bool compute = false, bool local = false) {
        std::vector<Point3f> computed(cloud.pts.size(), Point3f{0.0f, 0.0f, 1.0f});
        if (compute) estimate_core_normals(cloud, *tree, p.epsilon, chunks[c].core, computed);
        const FlatKdTree flat(*tree);
        CacheBudget budget;
        ChunkRun shared{cloud, *tree, p, chunks, compute ? computed : cloud.normals, results, budget, finished,
                        out_mutex, errors};
        shared.flat = &flat;
        shared.progress = &progress;
        shared.local_reassign_enabled = local;
        chunk_worker(c, shared);
    }
};

FloodsegParams grid_params() {
    FloodsegParams p;
    p.enable_seed_gating = false;
    return p;
}

// Invariants of a finished slot over its working set.
void expect_consistent(const ChunkResult& r, const Chunk& chunk) {
    std::size_t members = 0;
    for (std::size_t k = 0; k < r.regions.size(); ++k) {
        for (std::size_t m : r.regions[k].members) {
            ++members;
            ASSERT_NE(r.point_region.find(m), nullptr);
            EXPECT_EQ(*r.point_region.find(m), k);
            EXPECT_TRUE(chunk.halo.contains(m));
            EXPECT_FALSE(r.leftovers.contains(m));
        }
    }
    EXPECT_EQ(members, r.point_region.size());
    for (std::size_t q : r.leftovers) EXPECT_TRUE(chunk.halo.contains(q));
}

}  // namespace

TEST(ChunkWorker, FlatGridBecomesOneRegion) {
    for (bool compute : {false, true}) {
        WorkerRun w(20, 10, 0.02f);
        w.run(0, grid_params(), compute, true);
        ASSERT_FALSE(w.first);
        const ChunkResult& r = w.results[0];
        ASSERT_EQ(r.regions.size(), 1u);
        EXPECT_EQ(r.regions[0].members.size(), 200u);
        EXPECT_TRUE(r.leftovers.empty());
        expect_consistent(r, w.chunks[0]);
        EXPECT_EQ(w.finished.load(), 1u);
        EXPECT_EQ(w.progress.done(), 1);
        EXPECT_EQ(w.progress.phase[0], 2);
        EXPECT_EQ(w.progress.attempts[0], 1);
        EXPECT_EQ(w.progress.regions[0], 1);
        EXPECT_EQ(w.progress.remaining[0], 0);
    }
}

TEST(ChunkWorker, EmptyWorkingSetStillFinishes) {
    WorkerRun w(4, 4, 0.02f, 1, false);
    w.run(0, grid_params(), true, true);
    ASSERT_FALSE(w.first);
    EXPECT_TRUE(w.results[0].regions.empty());
    EXPECT_TRUE(w.results[0].point_region.empty());
    EXPECT_TRUE(w.results[0].leftovers.empty());
    EXPECT_EQ(w.finished.load(), 1u);
    EXPECT_EQ(w.progress.phase[0], 2);
    EXPECT_EQ(w.progress.attempts[0], 0);
    EXPECT_EQ(w.progress.fail_rate[0], 0.0);
    EXPECT_EQ(w.progress.done(), 1);
}

TEST(ChunkWorker, FailingAttemptsStopAfterOneWindow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        bool gate_everything;  // every seed fails the gate and is lost
        float threshold;
    };
    for (const Case c : {Case{true, 0.9f}, Case{false, 0.9f}, Case{false, nan}, Case{true, nan}}) {
        WorkerRun w(20, 10, 0.02f);
        FloodsegParams p = grid_params();
        p.failrate_threshold = c.threshold;
        if (c.gate_everything) {
            p.enable_seed_gating = true;
            p.seed_min_neighbors = 100000;
        } else {
            p.tau = 1000;  // larger than the working set: every region returns its points
        }
        w.run(0, p);
        ASSERT_FALSE(w.first);
        const ChunkResult& r = w.results[0];
        EXPECT_EQ(w.progress.attempts[0], 64);
        EXPECT_EQ(w.progress.fail_rate[0], 1.0);
        EXPECT_TRUE(r.regions.empty());
        EXPECT_TRUE(r.point_region.empty());
        // Gated seeds are in neither set; returned points are leftovers.
        EXPECT_EQ(r.leftovers.size(), c.gate_everything ? 200u - 64u : 200u);
        EXPECT_EQ(w.progress.phase[0], 2);
    }
}

TEST(ChunkWorker, ExceptionIsCapturedOnceAndTheChunkIsNotFinished) {
    WorkerRun w(5, 5, 0.02f, 2);
    FloodsegParams p = grid_params();
    p.failrate_window = std::numeric_limits<std::size_t>::max();
    std::thread t0([&] { w.run(0, p); });
    std::thread t1([&] { w.run(1, p); });
    t0.join();
    t1.join();
    ASSERT_TRUE(w.first);
    EXPECT_THROW(std::rethrow_exception(w.first), std::bad_alloc);
    EXPECT_EQ(w.finished.load(), 0u);
    EXPECT_EQ(w.progress.done(), 0);
    EXPECT_EQ(w.progress.phase[0], 0);
    EXPECT_TRUE(w.results[0].regions.empty());
}

TEST(StartAndJoinThreads, StartFailureJoinsTheRunningOnes) {
    std::atomic<int> ran{0};
    auto start = [&](std::size_t c) {
        if (c == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread([&] { ran.fetch_add(1); });
    };
    try {
        start_and_join_threads(6, start);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "could not start chunk worker thread");
    }
    EXPECT_EQ(ran.load(), 3);

    auto no_memory = [&](std::size_t c) {
        if (c == 1) throw std::bad_alloc();
        return std::thread([&] { ran.fetch_add(1); });
    };
    EXPECT_THROW(start_and_join_threads(4, no_memory), std::bad_alloc);
    EXPECT_EQ(ran.load(), 4);

    start_and_join_threads(5, [&](std::size_t) { return std::thread([&] { ran.fetch_add(1); }); });
    EXPECT_EQ(ran.load(), 9);
}

namespace {

// Two clusters of five points, one flat across axis w and one flat across
// axis u a little further along w, whose first points share every
// coordinate but w. Coordinates are given as (u, v, w) and laid on the axes
// so that w is axis `w_axis`.
struct SharedCoordinateCase {
    const char* name;
    int w_axis;
};

class CoreNormals : public ::testing::TestWithParam<SharedCoordinateCase> {};

}  // namespace

// Each point gets the normal of its own neighbourhood: a point that repeats
// two coordinates of a recent point, but not the third, does not take that
// point's normal.
TEST_P(CoreNormals, PointsSharingTwoCoordinatesKeepTheirOwnNormals) {
    const float uvw[][3] = {{0.0f, 0.0f, 0.0f},    {0.01f, 0.0f, 0.0f}, {0.0f, 0.01f, 0.0f},
                            {0.01f, 0.01f, 0.0f},  {0.005f, 0.005f, 0.0f},
                            {0.0f, 0.0f, 0.05f},   {0.0f, 0.01f, 0.05f}, {0.0f, 0.0f, 0.06f},
                            {0.0f, 0.01f, 0.06f},  {0.0f, 0.005f, 0.055f}};
    const int w = GetParam().w_axis;
    const int u = (w + 1) % 3, v = (w + 2) % 3;
    PointCloud cloud;
    for (const auto& c : uvw) {
        float xyz[3];
        xyz[u] = c[0];
        xyz[v] = c[1];
        xyz[w] = c[2];
        cloud.pts.push_back(Point3f{xyz[0], xyz[1], xyz[2]});
    }
    const std::unique_ptr<PointCloudKDTree> tree = build_kdtree(cloud);
    const float epsilon = 0.0004f;
    std::vector<std::uint64_t> core;
    for (std::uint64_t i = 0; i < cloud.pts.size(); ++i) core.push_back(i);
    std::vector<Point3f> normals(cloud.pts.size(), Point3f{0.0f, 0.0f, 1.0f});
    estimate_core_normals(cloud, *tree, epsilon, core, normals);
    for (std::size_t i = 0; i < cloud.pts.size(); ++i) {
        const Point3f want = estimate_point_normal(*tree, cloud, i, epsilon);
        EXPECT_EQ(normals[i].x, want.x) << i;
        EXPECT_EQ(normals[i].y, want.y) << i;
        EXPECT_EQ(normals[i].z, want.z) << i;
    }
    // The two clusters' planes are at right angles.
    EXPECT_GT(std::fabs((&normals[0].x)[w]), 0.99f);
    EXPECT_GT(std::fabs((&normals[5].x)[u]), 0.99f);
}

INSTANTIATE_TEST_SUITE_P(Axes, CoreNormals,
                         ::testing::Values(SharedCoordinateCase{"z_differs", 2}, SharedCoordinateCase{"y_differs", 1},
                                           SharedCoordinateCase{"x_differs", 0}),
                         [](const ::testing::TestParamInfo<SharedCoordinateCase>& info) { return info.param.name; });

// The tree positions of a core are put in ascending order, small and large
// sets, dense and spread keys alike.
TEST(SortPositions, MatchesStdSort) {
    std::mt19937 gen(17);
    for (const std::size_t n : {0u, 1u, 700u, 1024u, 5000u, 100000u}) {
        for (const std::uint32_t range : {100u, 1u << 20, 0xFFFFFFFFu}) {
            std::vector<std::uint32_t> keys(n);
            for (std::uint32_t& k : keys) k = range == 0xFFFFFFFFu ? static_cast<std::uint32_t>(gen()) : gen() % range;
            std::vector<std::uint32_t> want = keys;
            std::sort(want.begin(), want.end());
            sort_positions(keys);
            ASSERT_EQ(keys, want) << n << " keys below " << range;
        }
    }
}
