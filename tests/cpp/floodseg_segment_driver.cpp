#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "floodseg/segmentation.hpp"

using namespace floodseg;

namespace {

// Sends std::cout into a string while it lives, so the stage lines can be read.
class CapturedStdout {
public:
    CapturedStdout() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~CapturedStdout() { std::cout.rdbuf(saved_); }
    std::string str() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

// Holds every waiter until it opens.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A flat n × n grid at spacing 0.02 on z = 0 with normals (0, 0, 1), cut into
// chunks × chunks explicit chunks, with fixed per-chunk seeds.
struct GridRun {
    PointCloud cloud;
    std::unique_ptr<PointCloudKDTree> tree;
    SegmentationSettings settings;
    std::vector<std::int32_t> labels;
    std::string out;

    GridRun(int n, std::uint64_t chunks) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                cloud.pts.push_back(Point3f{i * 0.02f, j * 0.02f, 0.0f});
                cloud.normals.push_back(Point3f{0.0f, 0.0f, 1.0f});
            }
        tree = build_kdtree(cloud);
        settings.compute_normals = false;
        settings.chunking.mode = "explicit";
        settings.chunking.chunk_x = chunks;
        settings.chunking.chunk_y = chunks;
        settings.chunk_seed = [](std::uint64_t c) { return static_cast<std::uint32_t>(1000 + c); };
    }

    // One run whose workers start through `start_worker` (empty: std::thread);
    // keeps the labels and the standard output, also when the run throws.
    SegmentationCounts run(std::function<std::thread(std::function<void()>)> start_worker = nullptr) {
        SegmentationSettings run_settings = settings;
        run_settings.start_worker = std::move(start_worker);
        labels.assign(cloud.pts.size(), -1);
        CapturedStdout capture;
        try {
            const SegmentationCounts counts = run_segmentation(cloud, *tree, run_settings, nullptr, labels);
            out = capture.str();
            return counts;
        } catch (...) {
            out = capture.str();
            throw;
        }
    }
};

constexpr int kGridSide = 160;
constexpr std::uint64_t kChunksPerAxis = 16;
constexpr std::uint64_t kChunkCount = kChunksPerAxis * kChunksPerAxis;

GridRun& shared_grid() {
    static GridRun grid(kGridSide, kChunksPerAxis);
    return grid;
}

// Counts the workers it starts and the bodies that ran to the end. Start
// `fail_at` (counted from 0) calls `failure` instead, which throws. Every
// started body waits until then, so all of them are still running when the
// start fails.
struct FailingStarter {
    FailingStarter(std::uint64_t fail_at, std::function<void()> failure)
        : fail_at(fail_at), failure(std::move(failure)) {}

    std::uint64_t fail_at;
    std::function<void()> failure;
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> completed{0};
    Gate gate;

    std::function<std::thread(std::function<void()>)> start_worker() {
        return [this](std::function<void()> body) {
            if (started.load() == fail_at) {
                gate.open();
                failure();
            }
            started.fetch_add(1);
            return std::thread([this, body = std::move(body)] {
                gate.wait();
                body();
                completed.fetch_add(1);
            });
        };
    }
};

void throw_eagain() { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }
void throw_bad_alloc() { throw std::bad_alloc(); }

}  // namespace

class StartFailure : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StartFailure, EagainBecomesRuntimeErrorAfterJoiningTheStartedWorkers) {
    GridRun& grid = shared_grid();
    FailingStarter starter{GetParam(), throw_eagain};
    try {
        grid.run(starter.start_worker());
        ADD_FAILURE() << "the run did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "could not start chunk worker thread");
    }
    EXPECT_EQ(starter.started.load(), GetParam());
    EXPECT_EQ(starter.completed.load(), GetParam());
    EXPECT_EQ(grid.out.find("Stage 4/6"), std::string::npos) << grid.out;
}

TEST_P(StartFailure, OtherStartFailurePropagatesAsItself) {
    GridRun& grid = shared_grid();
    FailingStarter starter{GetParam(), throw_bad_alloc};
    EXPECT_THROW(grid.run(starter.start_worker()), std::bad_alloc);
    EXPECT_EQ(starter.started.load(), GetParam());
    EXPECT_EQ(starter.completed.load(), GetParam());
    EXPECT_EQ(grid.out.find("Stage 4/6"), std::string::npos) << grid.out;
}

// The first start, the second, one in the middle and the last one.
INSTANTIATE_TEST_SUITE_P(AtStart, StartFailure, ::testing::Values(0u, 1u, kChunkCount / 2, kChunkCount - 1));

TEST(StartWorker, ReplacedStarterRunsEveryChunkLikeStdThread) {
    GridRun& grid = shared_grid();
    const SegmentationCounts plain = grid.run();
    const std::vector<std::int32_t> plain_labels = grid.labels;

    std::atomic<std::uint64_t> started{0}, completed{0};
    const SegmentationCounts counted = grid.run([&](std::function<void()> body) {
        started.fetch_add(1);
        return std::thread([&, body = std::move(body)] {
            body();
            completed.fetch_add(1);
        });
    });

    EXPECT_EQ(plain.num_chunks, kChunkCount);
    EXPECT_EQ(started.load(), kChunkCount);
    EXPECT_EQ(completed.load(), kChunkCount);
    EXPECT_EQ(counted.num_regions_pre_merge, plain.num_regions_pre_merge);
    EXPECT_EQ(counted.num_regions_post_merge, plain.num_regions_post_merge);
    EXPECT_EQ(grid.labels, plain_labels);
    EXPECT_NE(grid.out.find("Stage 5/6"), std::string::npos) << grid.out;
}
