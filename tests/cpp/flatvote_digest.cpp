// The plane extraction loop pinned bit for bit on synthetic rooms built from
// a fixed-seed generator: a 64-bit FNV-1a digest of the snapshot sequence,
// of the result (labels, plane records, cancel flag) and of the progress
// object it was published into, for a completed run and for runs cancelled
// at chosen snapshots through the callback. With CLOUDSEG_PRINT_DIGESTS set,
// the tests print the table rows of what they compute instead of comparing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest_support.hpp"
#include "flatvote/plane_fit.hpp"
#include "flatvote/progress.hpp"
#include "flatvote/ransac.hpp"

using namespace flatvote;

namespace {

using namespace digest_support;

// A room of 1.0 x 0.8 x 0.6 with one box on its floor, uniform clutter,
// exact duplicate rows and a shuffle; then `bad_rows` rows with a NaN or
// infinite coordinate.
PointCloud room(std::uint32_t seed, float density, std::size_t bad_rows) {
    // All draws come from one generator, so the bad-row positions depend on everything add_room
    // drew first.
    Draw d(seed);
    PointCloud c;
    add_room(d, density, 300, c.pts, c.normals);
    for (std::size_t i = 0; i < bad_rows; ++i) {
        // Rows are drawn with replacement, so one row may be spoiled twice.
        Point3f& p = c.pts[d.index(c.pts.size())];
        // The axis cycles x, y, z with i; odd i gives NaN, i = 2 mod 4 gives +inf and i = 0 mod 4
        // gives -inf; so i = 0 sets x to -inf, 1 sets y to NaN, 2 sets z to +inf, 3 sets x to NaN.
        float* coord = i % 3 == 0 ? &p.x : (i % 3 == 1 ? &p.y : &p.z);
        *coord = i % 2 ? kNaN : (i % 4 ? kInf : -kInf);
    }
    return c;
}

// One scene per case: seed of the room, count of spoiled rows, whether normals are estimated
// instead of the generated ones, and the run parameters.
struct PlaneCase {
    const char* name;
    std::uint32_t scene_seed;
    std::size_t bad_rows;
    bool estimate_normals;
    FlatvoteParams params;
};

// Positional builder so each case fits on one row; arguments go to the fields in the order listed.
FlatvoteParams params(float epsilon, std::uint64_t min_points, float threshold_deg, float cluster_epsilon,
                      float probability, std::uint64_t max_iterations, std::uint32_t seed) {
    FlatvoteParams p;
    p.epsilon = epsilon;
    p.min_points = min_points;
    p.normal_threshold_deg = threshold_deg;
    p.cluster_epsilon = cluster_epsilon;
    p.probability = probability;
    p.max_iterations_per_plane = max_iterations;
    p.seed = seed;
    return p;
}

// Two cases share scene 22 with estimated normals, so only their parameters differ; the last case
// uses the largest 32-bit seed.
const PlaneCase kCases[] = {
    {"room.provided", 21, 6, false, params(0.02f, 60, 25.0f, 0.01f, 0.01f, 5000, 0)},
    {"room.estimated", 22, 6, true, params(0.03f, 80, 20.0f, -1.0f, 0.01f, 5000, 3)},
    {"room.estimated.short_searches", 22, 6, true, params(0.03f, 40, 25.0f, 0.02f, 0.3f, 150, 7)},
    {"room.provided.tight", 23, 12, false, params(0.008f, 30, 10.0f, 0.004f, 0.05f, 800, 4294967295u)},
};

// Where a run is cancelled, found in the completed run's snapshot sequence.
const char* const kCancelPoints[] = {"start",          "first_improvement", "first_periodic", "first_acceptance",
                                     "after_first_acceptance", "second_acceptance", "last_search"};

// A stage beginning with planes= marks an acceptance snapshot; rfind from position 0 is a prefix
// test.
bool is_acceptance(const FlatvoteRuntime& s) { return s.stage.rfind("planes=", 0) == 0; }

// Position of the named snapshot in `seen`, or -1 when the run has none.
long cancel_position(const std::vector<FlatvoteRuntime>& seen, const std::string& point) {
    // start needs only one snapshot to exist.
    if (point == "start") return seen.empty() ? -1 : 0;
    // For seen = start, search 40, search 40, planes=1, search 30, finished: first_improvement is
    // 1, first_periodic 2, first_acceptance 3, after_first_acceptance 4, second_acceptance -1 and
    // last_search 4.
    long acceptances = 0, last_search = -1;
    std::uint64_t best = 0;
    // Starting at 1 skips the start snapshot and the finished snapshot ends the scan, so neither
    // counts as a search.
    for (std::size_t k = 1; k < seen.size(); ++k) {
        const FlatvoteRuntime& s = seen[k];
        if (s.finished) break;
        if (is_acceptance(s)) {
            ++acceptances;
            // Support is reset at each acceptance, so the next plane's first search snapshot
            // counts as an improvement.
            best = 0;
            if (point == "first_acceptance" && acceptances == 1) return static_cast<long>(k);
            if (point == "second_acceptance" && acceptances == 2) return static_cast<long>(k);
            // Only a snapshot that is not the finished one can stand after the first acceptance.
            if (point == "after_first_acceptance" && acceptances == 1 && k + 1 < seen.size() &&
                !seen[k + 1].finished)
                return static_cast<long>(k + 1);
            continue;
        }
        // A search snapshot improves on the plane's best support or repeats it.
        const bool improvement = s.current_best_support > best;
        best = s.current_best_support;
        last_search = static_cast<long>(k);
        if (point == "first_improvement" && improvement) return static_cast<long>(k);
        if (point == "first_periodic" && !improvement) return static_cast<long>(k);
    }
    // last_search is the final search snapshot before the finished one, or -1 when there is none.
    return point == "last_search" ? last_search : -1;
}

// The count of snapshots the callback saw and three digests: of the snapshots, of the result and
// of the progress object.
struct RunDigest {
    std::uint64_t snapshots_seen = 0;
    std::uint64_t snapshots = 0;
    std::uint64_t result = 0;
    std::uint64_t progress = 0;
};

// Runs the loop publishing into a progress object; the snapshot at position
// `cancel_at` (none when negative) raises the cancel flag before it is
// published, so the callback answers false there.
RunDigest run(const PointCloud& cloud, const PointCloudKDTree& tree, const FlatvoteParams& p, long cancel_at,
              std::vector<FlatvoteRuntime>* seen_out = nullptr) {
    ProgressState progress;
    // Reset to the full row count, non-finite rows included, before the run publishes into it.
    progress.reset(static_cast<std::int64_t>(cloud.pts.size()));
    const PlaneProgressCallback publish = make_report_plane_progress(&progress);
    std::vector<FlatvoteRuntime> seen;
    const SegmentationResult r = extract_planes(cloud, tree, p, [&](const FlatvoteRuntime& s) {
        // The size is checked before the push, so the snapshot at position cancel_at raises the
        // flag and is still recorded; the run then sees cancel_at + 1 snapshots, as the table's
        // counts show, and -1 never matches.
        if (static_cast<long>(seen.size()) == cancel_at) progress.request_cancel();
        seen.push_back(s);
        return publish(s);
    });

    RunDigest out;
    out.snapshots_seen = seen.size();
    Fnv1a snaps;
    // Each field of each snapshot enters in a fixed order, so a change in any field, or an extra
    // or missing snapshot, changes the digest.
    for (const FlatvoteRuntime& s : seen) {
        snaps.text(s.stage);
        snaps.value(s.planes_found);
        snaps.value(s.active_points_remaining);
        snaps.value(s.current_best_support);
        snaps.value(s.done);
        snaps.value(s.finished);
    }
    out.snapshots = snaps.h;
    Fnv1a result;
    result.values(r.labels);
    // The plane count is hashed at an explicit 64-bit width so the digest does not depend on the
    // width of size_t.
    result.value<std::uint64_t>(r.planes.size());
    for (const DetectedPlane& plane : r.planes) {
        result.point(plane.centroid);
        result.point(plane.normal);
        result.value(plane.d);
        result.values(plane.indices);
    }
    // The result's cancel flag joins its digest, so a cancelled run cannot match a completed one
    // with the same planes.
    result.value(r.cancelled);
    out.result = result.h;
    Fnv1a state;
    // The progress object is read after the run returns, so this digest holds what the published
    // snapshots left in it.
    state.value<std::int64_t>(progress.done());
    state.value<std::int64_t>(progress.total());
    state.value<bool>(progress.cancelled());
    state.text(progress.read_stage());
    state.value<std::int64_t>(progress.read_planes_found());
    state.value<std::int64_t>(progress.read_active_points_remaining());
    state.value<std::int64_t>(progress.read_current_best_support());
    out.progress = state.h;
    // seen is moved out last, once the digest no longer needs it.
    if (seen_out) *seen_out = std::move(seen);
    return out;
}

struct Expected {
    const char* name;
    std::uint64_t snapshots_seen;
    std::uint64_t snapshots;
    std::uint64_t result;
    std::uint64_t progress;
};

// The reference results; a change to any of them is a change of behaviour.
const Expected kExpected[] = {
    {"room.provided/complete", 29, 0x4c4067dfcfa4081aull, 0x41829aba080599e3ull, 0xf70d4a9c51663c07ull},
    {"room.provided/cancel_at_start", 1, 0xe2844e5ce5f1e589ull, 0x5fb330fefb363ca1ull, 0x1e77a939eebc7f67ull},
    {"room.provided/cancel_at_first_improvement", 2, 0x2a9c69911b3f2b07ull, 0x5fb330fefb363ca1ull, 0x5937d1065aef3d8dull},
    {"room.provided/cancel_at_first_periodic", 3, 0xc171a4007421cf75ull, 0x5fb330fefb363ca1ull, 0x5937d1065aef3d8dull},
    {"room.provided/cancel_at_first_acceptance", 4, 0xe1eeda911fe9451full, 0xce0ea695e489dbcbull, 0x93a63db2399a5d85ull},
    {"room.provided/cancel_at_after_first_acceptance", 5, 0x78e473d333745f21ull, 0xce0ea695e489dbcbull, 0x6451d97090432f99ull},
    {"room.provided/cancel_at_second_acceptance", 6, 0x7ebb8014320023a4ull, 0x44f179c209bc7241ull, 0x7d47c962767311ecull},
    {"room.provided/cancel_at_last_search", 28, 0x8d82118cd4b4e2d9ull, 0x418299ba08059830ull, 0xd7f36079382adc5aull},
    {"room.estimated/complete", 27, 0xe18d7414827b26dcull, 0x99c8b979a30e48b8ull, 0xbb9f8193b91dd747ull},
    {"room.estimated/cancel_at_start", 1, 0xe2844e5ce5f1e589ull, 0x5fb330fefb363ca1ull, 0x1e77a939eebc7f67ull},
    {"room.estimated/cancel_at_first_improvement", 2, 0xd5e0cc48380c99eeull, 0x5fb330fefb363ca1ull, 0x1b2f9f9d870a184aull},
    {"room.estimated/cancel_at_first_periodic", 7, 0xb5244c4ca46f9057ull, 0xdcac5e5a649e97afull, 0x8db0789590e90645ull},
    {"room.estimated/cancel_at_first_acceptance", 5, 0xa4a891704d2def5full, 0xdcac5e5a649e97afull, 0xa28eaa9db7dfb8a5ull},
    {"room.estimated/cancel_at_after_first_acceptance", 6, 0x1e4fe03f983591abull, 0xdcac5e5a649e97afull, 0x8db0789590e90645ull},
    {"room.estimated/cancel_at_second_acceptance", 9, 0x01e19f36765bda5eull, 0x9ae2f4be6ae94feeull, 0x9550ab63967bb956ull},
    {"room.estimated/cancel_at_last_search", 26, 0xb15d1ebdd4b0e98bull, 0x99c8ba79a30e4a6bull, 0xbdac93dcadd1c628ull},
    {"room.estimated.short_searches/complete", 9, 0xa02d6ad5a71134a3ull, 0x93d058a7043787a8ull, 0xdfd073c220c76044ull},
    {"room.estimated.short_searches/cancel_at_start", 1, 0xe2844e5ce5f1e589ull, 0x5fb330fefb363ca1ull, 0x1e77a939eebc7f67ull},
    {"room.estimated.short_searches/cancel_at_first_improvement", 2, 0xfcd53475aafb533cull, 0x5fb330fefb363ca1ull, 0x40a7d688a3579fa4ull},
    {"room.estimated.short_searches/cancel_at_first_acceptance", 3, 0x32e934a7e3046420ull, 0x44d9ddba2e8dbde6ull, 0x8f8d26941afee207ull},
    {"room.estimated.short_searches/cancel_at_after_first_acceptance", 4, 0x856a6d906cf68a6full, 0x44d9ddba2e8dbde6ull, 0x310e3c0af0720bf2ull},
    {"room.estimated.short_searches/cancel_at_second_acceptance", 5, 0xf322fe9c2df16a6bull, 0xacbd8e54191c7e94ull, 0x3a74d3c9d95781ffull},
    {"room.estimated.short_searches/cancel_at_last_search", 7, 0xb72f508a29b4149eull, 0xacbd8e54191c7e94ull, 0x8db05bf999b70eb1ull},
    {"room.provided.tight/complete", 18, 0x748af7c696dd860aull, 0x95a89aeec77efbfeull, 0x0156e7a82a088239ull},
    {"room.provided.tight/cancel_at_start", 1, 0xe2844e5ce5f1e589ull, 0x5fb330fefb363ca1ull, 0x1e77a939eebc7f67ull},
    {"room.provided.tight/cancel_at_first_improvement", 2, 0x3ede3f75b57469b7ull, 0x5fb330fefb363ca1ull, 0xe8abe2df81639a1dull},
    {"room.provided.tight/cancel_at_first_periodic", 17, 0x1aaf29fcdcc459fdull, 0x95a89beec77efdb1ull, 0x9340a69cb26bbab1ull},
    {"room.provided.tight/cancel_at_first_acceptance", 5, 0x8d2071fcc63cb0d7ull, 0x0334c80f3ffd1768ull, 0x09e012ee8997f1c2ull},
    {"room.provided.tight/cancel_at_after_first_acceptance", 6, 0xeef99d42d2799739ull, 0x0334c80f3ffd1768ull, 0x4f6e34431f4bdb67ull},
    {"room.provided.tight/cancel_at_second_acceptance", 7, 0x9e07e5302e860b65ull, 0xc1b6fcded10783dfull, 0xebddba2e75e24b07ull},
    {"room.provided.tight/cancel_at_last_search", 17, 0x1aaf29fcdcc459fdull, 0x95a89beec77efdb1ull, 0x9340a69cb26bbab1ull},
};

// In print mode the row is written in the layout of kExpected and nothing is compared.
void check(const std::string& name, const RunDigest& got) {
    if (print_mode()) {
        std::cout << "    {\"" << name << "\", " << got.snapshots_seen << ", " << hex(got.snapshots) << ", "
                  << hex(got.result) << ", " << hex(got.progress) << "},\n";
        return;
    }
    const Expected* e = find_by_name(kExpected, name);
    // A name absent from the table fails here rather than passing unchecked.
    ASSERT_NE(e, nullptr) << "no recorded digest for " << name;
    EXPECT_EQ(got.snapshots_seen, e->snapshots_seen) << name << ": snapshot count";
    EXPECT_EQ(hex(got.snapshots), hex(e->snapshots)) << name << ": snapshots";
    EXPECT_EQ(hex(got.result), hex(e->result)) << name << ": result";
    EXPECT_EQ(hex(got.progress), hex(e->progress)) << name << ": progress object";
}

class PlaneDigest : public ::testing::TestWithParam<PlaneCase> {};

}  // namespace

TEST_P(PlaneDigest, CompletedAndCancelledRunsMatchTheRecordedOnes) {
    const PlaneCase& c = GetParam();
    PointCloud cloud = room(c.scene_seed, 600.0f, c.bad_rows);
    const std::unique_ptr<PointCloudKDTree> tree = build_kdtree(cloud);
    // Normals are estimated once, with epsilon as the radius, so every run of the case sees the
    // same normals.
    if (c.estimate_normals) estimate_unit_normals(cloud, *tree, c.params.epsilon);

    std::vector<FlatvoteRuntime> seen;
    // The completed run comes first: its snapshot sequence decides where each cancelled run stops.
    check(std::string(c.name) + "/complete", run(cloud, *tree, c.params, -1, &seen));
    for (const char* point : kCancelPoints) {
        const long at = cancel_position(seen, point);
        const std::string name = std::string(c.name) + "/cancel_at_" + point;
        // room.estimated.short_searches has no cancel_at_first_periodic row, which is what this
        // branch checks: a snapshot missing from the run must also be missing from the table.
        if (at < 0) {
            // The completed run has no such snapshot; nor had the recorded one.
            for (const Expected& x : kExpected) EXPECT_NE(name, x.name) << "snapshot missing";
            continue;
        }
        // Each cancelled run starts with a fresh progress object on the same cloud, tree and
        // parameters.
        check(name, run(cloud, *tree, c.params, at));
    }
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, PlaneDigest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlaneCase>& info) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so the dots of case names become underscores.
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });
