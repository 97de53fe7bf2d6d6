// Whole segmentation runs with fixed chunk seeds, pinned bit for bit: a
// 64-bit FNV-1a digest of the labels, of the printed lines and of the final
// progress rows, plus the counts, for synthetic clouds built from a
// fixed-seed generator. With CLOUDSEG_PRINT_DIGESTS set, the tests print the
// table rows of what they compute instead of comparing.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest_support.hpp"
#include "floodseg/segmentation.hpp"

using namespace floodseg;

namespace {

using namespace digest_support;

// Points and their normals sit at matching indices; the normals reach the run only in cases that
// switch compute_normals off.
struct Cloud {
    std::vector<Point3f> pts;
    std::vector<Point3f> normals;
};

// A room of 1.0 x 0.8 x 0.6 with one box on its floor, uniform clutter,
// exact duplicate rows and a shuffle; then `nan_rows` rows with a NaN
// coordinate and `inf_rows` rows with an infinite one.
Cloud room(std::uint32_t seed, float density, std::size_t nan_rows, std::size_t inf_rows) {
    Draw d(seed);
    Cloud c;
    add_room(d, density, 120, c.pts, c.normals);
    // Each step corrupts one coordinate of a randomly picked row, cycling x, y, z by i % 3. The
    // first nan_rows steps write NaN, and later ones write +inf on odd i and -inf on even i. For
    // RoomWithInf (3, 2), that is NaN on x, y and z, then +inf on x and -inf on y.
    for (std::size_t i = 0; i < nan_rows + inf_rows; ++i) {
        Point3f& p = c.pts[d.index(c.pts.size())];
        float* coord = i % 3 == 0 ? &p.x : (i % 3 == 1 ? &p.y : &p.z);
        *coord = i < nan_rows ? kNaN : (i % 2 ? kInf : -kInf);
    }
    return c;
}

// Empty gives a cloud with no points, and the table records one chunk and no regions for it.
enum class SceneId { Room, DenseRoom, RoomWithInf, Empty };

Cloud make_scene(SceneId id) {
    switch (id) {
        case SceneId::Room: return room(11, 520.0f, 9, 0);
        case SceneId::DenseRoom: return room(12, 2500.0f, 4, 0);
        case SceneId::RoomWithInf: return room(13, 520.0f, 3, 2);
        case SceneId::Empty: return Cloud();
    }
    // This is reached only for a value outside the enumerators, and it gives the function a return
    // on every path.
    return Cloud();
}

struct SegmentCase {
    const char* name;
    SceneId scene;
    bool with_progress;
    // tune is a plain function pointer, so every tune lambda must be captureless. It runs after
    // chunk_seed is set to seed_a and can override it.
    void (*tune)(SegmentationSettings&);
};

// The three counts multiply to the recorded chunk count: 2 x 2 x 1 gives 4, 3 x 1 x 1 gives 3, and
// 4 x 3 x 2 gives 24.
void explicit_chunks(SegmentationSettings& s, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    s.chunking.mode = "explicit";
    s.chunking.chunk_x = x;
    s.chunking.chunk_y = y;
    s.chunking.chunk_z = z;
}

// Two fixed maps from chunk index to seed, truncated to 32 bits. Per the table, swapping seed_a
// for seed_b changes the label and progress digests but not the counts or printed lines.
std::uint32_t seed_a(std::uint64_t c) { return static_cast<std::uint32_t>(12345 + 7919 * c); }
std::uint32_t seed_b(std::uint64_t c) { return static_cast<std::uint32_t>(0xDEADBEEFu ^ (c * 2654435761u)); }

// Names must match kExpected rows exactly, and the third field says whether the run gets the
// progress state or nullptr.
const SegmentCase kCases[] = {
    {"room.compute.2x2", SceneId::Room, true, [](SegmentationSettings& s) { explicit_chunks(s, 2, 2, 1); }},
    {"room.compute.2x2.seed_b", SceneId::Room, true,
     [](SegmentationSettings& s) {
         explicit_chunks(s, 2, 2, 1);
         s.chunk_seed = seed_b;
     }},
    {"room.provided.3x1.no_cca", SceneId::Room, true,
     [](SegmentationSettings& s) {
         explicit_chunks(s, 3, 1, 1);
         s.compute_normals = false;
         s.params.perform_cca = false;
     }},
    {"room.compute.auto.no_merge", SceneId::Room, true,
     [](SegmentationSettings& s) {
         s.chunking.target_points_per_chunk = 800;
         s.merge.enabled = false;
     }},
    {"room.compute.2x2.no_local", SceneId::Room, true,
     [](SegmentationSettings& s) {
         explicit_chunks(s, 2, 2, 1);
         s.local_reassign_enabled = false;
     }},
    {"room.provided.2x2.no_global", SceneId::Room, true,
     [](SegmentationSettings& s) {
         explicit_chunks(s, 2, 2, 1);
         s.compute_normals = false;
         s.global_reassign_enabled = false;
     }},
    {"room.compute.2x1x2.no_reassign.no_merge", SceneId::Room, true,
     [](SegmentationSettings& s) {
         explicit_chunks(s, 2, 1, 2);
         s.local_reassign_enabled = false;
         s.global_reassign_enabled = false;
         s.merge.enabled = false;
     }},
    {"room.compute.unchunked.verbose", SceneId::Room, true,
     [](SegmentationSettings& s) {
         s.chunking.enabled = false;
         s.params.verbose = true;
     }},
    {"room.provided.2x2.oriented.refits", SceneId::Room, true,
     [](SegmentationSettings& s) {
         explicit_chunks(s, 2, 2, 1);
         s.compute_normals = false;
         s.params.oriented_normals = true;
         s.params.first_refit = 0;
         s.params.refit_multiplier = 1.5f;
         s.params.search_radius_approx = 0.3f;
         s.merge.angle_deg = 15.0f;
         s.merge.distance_factor = 1.0f;
     }},
    {"room.compute.2x2.short_window.no_progress", SceneId::Room, false,
     [](SegmentationSettings& s) {
         explicit_chunks(s, 2, 2, 1);
         s.params.failrate_window = 8;
         s.params.failrate_threshold = 0.5f;
         s.params.tau = 20;
         s.params.enable_seed_gating = false;
     }},
    {"room.compute.4x3x2.wide_overlap", SceneId::Room, true,
     [](SegmentationSettings& s) {
         explicit_chunks(s, 4, 3, 2);
         s.chunking.overlap_factor = 5.0f;
         s.params.tau = 30;
     }},
    {"dense.compute.auto.cca_on", SceneId::DenseRoom, true,
     [](SegmentationSettings& s) {
         s.chunking.target_points_per_chunk = 2500;
         s.params.epsilon = 0.015f;
         s.params.alpha = 20.0f * 3.1415927f / 180.0f;
     }},
    {"dense.provided.unchunked.no_cca.verbose", SceneId::DenseRoom, true,
     [](SegmentationSettings& s) {
         s.chunking.enabled = false;
         s.compute_normals = false;
         s.params.perform_cca = false;
         s.params.verbose = true;
         s.params.epsilon_multiplier_average = 0.5f;
     }},
    {"inf_rows.compute.2x2", SceneId::RoomWithInf, true,
     [](SegmentationSettings& s) { explicit_chunks(s, 2, 2, 1); }},
    {"empty.compute", SceneId::Empty, true, [](SegmentationSettings&) {}},
};

// Rows are found by name, not by position. Counts are in the order chunks, regions before merge,
// regions after merge and unassigned points, as the print mode writes them.
struct Expected {
    const char* name;
    std::uint64_t labels;
    SegmentationCounts counts;
    std::uint64_t lines;
    std::uint64_t progress;
};

// The reference results; a change to any of them is a change of behaviour.
const Expected kExpected[] = {
    {"room.compute.2x2", 0xfde077086e3ee3f8ull, {4, 13, 6, 0}, 0xac66b0bb5750951aull, 0x2b5b5538513aaaa1ull},
    {"room.compute.2x2.seed_b", 0x3aa462d90855654bull, {4, 13, 6, 0}, 0xac66b0bb5750951aull, 0x691ad020d5af642aull},
    {"room.provided.3x1.no_cca", 0xba690258bb178a21ull, {3, 14, 6, 0}, 0xf8c3811ffe85cecdull, 0x46aba265c440de2bull},
    {"room.compute.auto.no_merge", 0xee4301320de77fd9ull, {4, 13, 13, 0}, 0xc23bcfea5a04910eull, 0x2b5b5538513aaaa1ull},
    {"room.compute.2x2.no_local", 0xfde077086e3ee3f8ull, {4, 13, 6, 0}, 0xac66b0bb5750951aull, 0x2b5b5538513aaaa1ull},
    {"room.provided.2x2.no_global", 0x1ef57653d37722a8ull, {4, 15, 6, 352}, 0xe500fc51f4581c79ull, 0xd10a386ed8795fb3ull},
    {"room.compute.2x1x2.no_reassign.no_merge", 0xc5945b60b91e00b9ull, {4, 12, 12, 537}, 0xbc6bf6a727744112ull, 0x2381153031c1125full},
    {"room.compute.unchunked.verbose", 0x8a7d8d70c2c627fbull, {1, 7, 7, 0}, 0x0f74abd8f3cb6c6eull, 0x1ce3c9d7376bda29ull},
    {"room.provided.2x2.oriented.refits", 0x77251d19a9724836ull, {4, 4, 3, 0}, 0x3ca5c127aa4d253bull, 0x1a4c6535f7cd45a0ull},
    {"room.compute.2x2.short_window.no_progress", 0x65ebbb05d14766ddull, {4, 21, 9, 0}, 0xac66b0bb5750951aull, 0xfd5b781aad60562eull},
    {"room.compute.4x3x2.wide_overlap", 0xf3e74a15c9cc5d6cull, {24, 61, 12, 0}, 0xcefd74a62442c418ull, 0x868f726b59bf85dfull},
    {"dense.compute.auto.cca_on", 0x9fd7861533534046ull, {8, 24, 6, 0}, 0xe0f87fd039d4b96eull, 0xed5eab4c7374e003ull},
    {"dense.provided.unchunked.no_cca.verbose", 0x991612396c161224ull, {1, 11, 11, 0}, 0x0bf8cc99b935ba88ull, 0x7d8bcbd9c4568324ull},
    {"inf_rows.compute.2x2", 0xd85a58f87585775full, {1, 7, 7, 0}, 0x23fb6d53a92921a7ull, 0x6f9ea42ffe5a51faull},
    {"empty.compute", 0xa8c7f832281a39c5ull, {1, 0, 0, 0}, 0x21daf6eea8d67402ull, 0x6f7c554e0f28b328ull},
};

// Redirects std::cout into a buffer for its lifetime.
class CoutCapture {
public:
    // buffer_ is declared before saved_, so it is already constructed when the initialiser swaps
    // its buffer into std::cout; reordering the fields would hand cout an unbuilt stream.
    CoutCapture() : saved_(std::cout.rdbuf(buffer_.rdbuf())) {}
    // The destructor body runs before buffer_ is destroyed, so cout gets its old buffer back
    // first, also when the captured code throws.
    ~CoutCapture() { std::cout.rdbuf(saved_); }
    // getline drops the newlines, and a final newline does not yield an empty last line.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* saved_;
};

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Workers print in whatever order they get the output lock (a Stage 3
// line's count is taken before it), so with several chunks the lines between
// the Stage 2 and Stage 4 lines are compared as a sorted list.
std::uint64_t lines_digest(std::vector<std::string> lines, std::uint64_t chunks) {
    // With one chunk the print order is fixed, and the lines are hashed as printed.
    if (chunks > 1) {
        auto is_stage = [](const char* prefix) {
            return [prefix](const std::string& l) { return starts_with(l, prefix); };
        };
        // The sorted range starts after the Stage 2 line and stops before the first Stage 4 line.
        // With no Stage 2 line the range is empty, and with no Stage 4 line it runs to the end.
        auto begin = std::find_if(lines.begin(), lines.end(), is_stage("[floodseg] Stage 2/6"));
        if (begin != lines.end()) ++begin;
        auto end = std::find_if(begin, lines.end(), is_stage("[floodseg] Stage 4/6"));
        std::sort(begin, end);
    }
    Fnv1a f;
    for (const std::string& l : lines) f.text(l);
    return f.h;
}

// Hashes the scalars and then the six rows in a fixed order, so changing the order changes every
// recorded progress digest.
std::uint64_t progress_digest(const ProgressState& p) {
    Fnv1a f;
    f.value<std::int64_t>(p.done());
    f.value<std::int64_t>(p.total());
    f.value<bool>(p.cancelled());
    f.values(p.attempts);
    f.values(p.regions);
    f.values(p.remaining);
    f.values(p.fail_rate);
    f.values(p.fail_threshold);
    f.values(p.phase);
    return f.h;
}

class SegmentDigest : public ::testing::TestWithParam<SegmentCase> {};

}  // namespace

TEST_P(SegmentDigest, MatchesTheRecordedRun) {
    const SegmentCase& c = GetParam();
    const Cloud scene = make_scene(c.scene);
    PointCloud cloud;
    cloud.pts = scene.pts;
    SegmentationSettings settings;
    settings.chunk_seed = seed_a;
    c.tune(settings);
    // Provided-normals cases take the scene's normals; the others leave normals empty for the run
    // to compute.
    if (!settings.compute_normals) cloud.normals = scene.normals;
    const std::unique_ptr<PointCloudKDTree> tree = build_kdtree(cloud);

    ProgressState progress;
    // Starting from total -7 and a pending cancel makes the digest show whether the run reset the
    // state. In the no_progress case nothing touches it, so its digest pins exactly this state.
    progress.reset(-7);
    progress.request_cancel();  // the run's reset clears it
    std::vector<std::int32_t> labels(cloud.pts.size(), -1);
    SegmentationCounts counts;
    std::vector<std::string> lines;
    {
        // The capture is scoped so std::cout is restored before the print mode writes its table
        // row.
        CoutCapture capture;
        counts = run_segmentation(cloud, *tree, settings, c.with_progress ? &progress : nullptr, labels);
        lines = capture.lines();
    }
    Fnv1a label_digest;
    label_digest.values(labels);
    // The run's own chunk count decides whether the worker lines are sorted.
    const std::uint64_t line_digest = lines_digest(lines, counts.num_chunks);
    const std::uint64_t state_digest = progress_digest(progress);

    // Print mode writes the row in kExpected's layout and skips every comparison.
    if (print_mode()) {
        std::cout << "    {\"" << c.name << "\", " << hex(label_digest.h) << ", {" << counts.num_chunks << ", "
                  << counts.num_regions_pre_merge << ", " << counts.num_regions_post_merge << ", "
                  << counts.num_unassigned << "}, " << hex(line_digest) << ", " << hex(state_digest) << "},\n";
        return;
    }
    const Expected* e = nullptr;
    // This is a linear search, so with duplicate names the last row wins, and a case with no row
    // stops at the assertion.
    for (const Expected& x : kExpected)
        if (std::strcmp(x.name, c.name) == 0) e = &x;
    ASSERT_NE(e, nullptr) << "no recorded digest for " << c.name;
    EXPECT_EQ(counts.num_chunks, e->counts.num_chunks);
    EXPECT_EQ(counts.num_regions_pre_merge, e->counts.num_regions_pre_merge);
    EXPECT_EQ(counts.num_regions_post_merge, e->counts.num_regions_post_merge);
    EXPECT_EQ(counts.num_unassigned, e->counts.num_unassigned);
    // Digests are compared as hex() text so that a mismatch reads in the table's notation.
    EXPECT_EQ(hex(label_digest.h), hex(e->labels)) << "labels";
    EXPECT_EQ(hex(line_digest), hex(e->lines)) << "printed lines";
    EXPECT_EQ(hex(state_digest), hex(e->progress)) << "progress rows";
}

INSTANTIATE_TEST_SUITE_P(FixedChunkSeeds, SegmentDigest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SegmentCase>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // room.compute.2x2 becomes room_compute_2x2. The unsigned char cast
                             // keeps isalnum defined for negative chars.
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });
