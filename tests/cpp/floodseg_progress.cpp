/*
 * Checks ProgressState's per-chunk rows and scalar words, and the reporter that
 * make_report_chunk_progress builds for one chunk index. A fresh state is empty. size_rows gives
 * each row zeros and a fail threshold of 0.9. reset empties every row and clears done and the
 * cancel flag. The reporter copies a runtime snapshot into its own row for attempt counts 0, 25
 * and 50 but not 24 or 26, or whenever the snapshot is done, and it changes nothing for a null
 * state or an index outside the rows.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "floodseg/progress.hpp"

using floodseg::make_report_chunk_progress;
using floodseg::ProgressState;

namespace {

// Every field except attempts and done gets a value unlike the row defaults (regions 3, remaining
// 11, threshold 0.75 against 0 and 0.9), so a test can tell a copied row from an untouched one.
FloodsegRuntime snapshot(std::uint64_t attempts, bool done) {
    FloodsegRuntime s;
    s.attempts = attempts;
    s.rolling_fail_rate = 0.1f;
    s.failrate_threshold = 0.75f;
    s.remaining = 11;
    s.regions = 3;
    s.done = done;
    return s;
}

struct ReportCase {
    std::uint64_t attempts;
    bool done;
    bool updates;
};

class ReportChunkProgress : public ::testing::TestWithParam<ReportCase> {};

}  // namespace

TEST(ProgressState, StartsEmptyAndResetClearsEverything) {
    ProgressState p;
    EXPECT_EQ(p.done(), 0);
    EXPECT_EQ(p.total(), 0);
    EXPECT_FALSE(p.cancelled());
    EXPECT_TRUE(p.attempts.empty());

    p.size_rows(3);
    ASSERT_EQ(p.phase.size(), 3u);
    EXPECT_EQ(p.fail_threshold[2], 0.9);
    EXPECT_EQ(p.fail_rate[0], 0.0);
    EXPECT_EQ(p.attempts[1], 0);
    p.add_done(2);
    p.request_cancel();
    // A negative total is stored as given, -3 here, and the rows are emptied rather than zeroed.
    p.reset(-3);
    EXPECT_EQ(p.done(), 0);
    EXPECT_EQ(p.total(), -3);
    EXPECT_FALSE(p.cancelled());
    for (std::size_t len : {p.attempts.size(), p.regions.size(), p.remaining.size(), p.fail_rate.size(),
                            p.fail_threshold.size(), p.phase.size()})
        EXPECT_EQ(len, 0u);
}

// The cases bracket the 25 boundary: 24 and 26 are dropped, 0, 25 and 50 are copied, and a done
// snapshot is copied at any count, 7 or 75.
INSTANTIATE_TEST_SUITE_P(Cases, ReportChunkProgress,
                         ::testing::Values(ReportCase{24, false, false}, ReportCase{25, false, true},
                                           ReportCase{26, false, false}, ReportCase{50, false, true},
                                           ReportCase{0, false, true}, ReportCase{7, true, true},
                                           ReportCase{75, true, true}));

TEST_P(ReportChunkProgress, CopiesEvery25thAndTheLastSnapshot) {
    const ReportCase& c = GetParam();
    ProgressState p;
    p.size_rows(2);
    make_report_chunk_progress(&p, 1)(snapshot(c.attempts, c.done));
    if (c.updates) {
        EXPECT_EQ(p.attempts[1], static_cast<std::int64_t>(c.attempts));
        EXPECT_EQ(p.regions[1], 3);
        EXPECT_EQ(p.remaining[1], 11);
        // The row holds 0.1f widened to double, which differs from the double literal 0.1.
        EXPECT_EQ(p.fail_rate[1], static_cast<double>(0.1f));
        EXPECT_EQ(p.fail_threshold[1], 0.75);
        EXPECT_EQ(p.phase[1], c.done ? 1 : 0);
    } else {
        EXPECT_EQ(p.attempts[1], 0);
        EXPECT_EQ(p.regions[1], 0);
        EXPECT_EQ(p.fail_threshold[1], 0.9);
    }
    // The other row and the core words are never touched.
    EXPECT_EQ(p.attempts[0], 0);
    EXPECT_EQ(p.phase[0], 0);
    EXPECT_EQ(p.done(), 0);
    EXPECT_EQ(p.total(), 0);
}

TEST(ReportChunkProgress, OutOfRangeChunkAndMissingProgressChangeNothing) {
    make_report_chunk_progress(nullptr, 0)(snapshot(25, true));

    ProgressState p;
    p.size_rows(2);
    make_report_chunk_progress(&p, 2)(snapshot(25, true));
    make_report_chunk_progress(&p, ~0ull)(snapshot(25, true));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(p.attempts[i], 0);
        EXPECT_EQ(p.phase[i], 0);
    }
    // After a reset mid-run the rows are gone and every write is dropped.
    auto report = make_report_chunk_progress(&p, 0);
    // The reset comes after the reporter exists, so the reporter and mark_chunk_finished still aim
    // at chunk 0 while the rows must stay empty.
    p.reset(6);
    report(snapshot(50, true));
    p.mark_chunk_finished(0);
    EXPECT_TRUE(p.attempts.empty());
    EXPECT_TRUE(p.phase.empty());
}

TEST(ReportChunkProgress, CancelRequestDoesNotReachTheWorker) {
    ProgressState p;
    p.size_rows(1);
    p.request_cancel();
    make_report_chunk_progress(&p, 0)(snapshot(25, false));
    EXPECT_TRUE(p.cancelled());
    EXPECT_EQ(p.attempts[0], 25);
}

TEST(ProgressState, FinishedChunkGetsPhaseTwoAndCountsOnce) {
    ProgressState p;
    p.reset(7);
    p.size_rows(3);
    make_report_chunk_progress(&p, 2)(snapshot(10, true));
    EXPECT_EQ(p.phase[2], 1);
    // Phase went to 1 on the done snapshot and goes to 2 here, and done() rises by one while the
    // other rows keep phase 0.
    p.mark_chunk_finished(2);
    EXPECT_EQ(p.phase[2], 2);
    EXPECT_EQ(p.done(), 1);
    EXPECT_EQ(p.phase[0], 0);
}
