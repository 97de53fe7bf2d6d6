// Merge runs pinned bit for bit on a synthetic room built from a fixed-seed
// generator and over-segmented into tiles: a 64-bit FNV-1a digest of the
// output labels, counters and cancel flag, of the published stages and of the
// progress object, for a completed run and for a run cancelled at each of its
// cancel checks in turn. With CLOUDSEG_PRINT_DIGESTS set, the tests print the
// table rows of what they compute instead of comparing.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "digest_support.hpp"
#include "patchweld_scripted_progress.hpp"
#include "patchweld/merge_core.hpp"
#include "patchweld/merge_run.hpp"

using namespace patchweld;

namespace {

using namespace digest_support;

// A room of 1.0 x 0.8 x 0.6 with one box on its floor, 200 clutter points
// (unlabelled), exact duplicate rows and a shuffle, then rows with a NaN or
// infinite coordinate (one shared label). The labels tile the room in cubes
// of edge `tile` (a tile over a corner holds parts of several planes), with
// sparse label values in no particular order and one label in 25 dropped.
void tiled_room(std::uint32_t seed, float density, float tile, std::vector<Point3f>& pts,
                std::vector<std::int32_t>& labels) {
    Draw d(seed);
    pts.clear();
    add_box(d, {0.0f, 0.0f, 0.0f}, {1.0f, 0.8f, 0.6f}, density, 0.003f, false, pts, nullptr);
    add_box(d, {0.55f, 0.2f, 0.0f}, {0.85f, 0.5f, 0.25f}, density, 0.003f, true, pts, nullptr);
    const std::size_t on_faces = pts.size();
    for (int i = 0; i < 200; ++i) pts.push_back({d.range(0.0f, 1.0f), d.range(0.0f, 0.8f), d.range(0.0f, 0.6f)});
    std::vector<char> clutter(pts.size(), 0);
    for (std::size_t i = on_faces; i < pts.size(); ++i) clutter[i] = 1;
    const std::size_t base = pts.size();
    for (int i = 0; i < 80; ++i) {
        const std::size_t k = d.index(base);
        pts.push_back(pts[k]);
        clutter.push_back(clutter[k]);
    }
    for (std::size_t i = pts.size() - 1; i > 0; --i) {
        const std::size_t j = d.index(i + 1);
        std::swap(pts[i], pts[j]);
        std::swap(clutter[i], clutter[j]);
    }
    for (std::size_t i = 0; i < 7; ++i) {
        Point3f& p = pts[d.index(pts.size())];
        float* coord = i % 3 == 0 ? &p.x : (i % 3 == 1 ? &p.y : &p.z);
        *coord = i % 2 ? kNaN : (i % 4 ? kInf : -kInf);
    }

    std::map<std::tuple<long, long, long>, std::int32_t> tiles;
    labels.assign(pts.size(), -1);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const Point3f& p = pts[i];
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
            labels[i] = 99991;
            continue;
        }
        const auto key = std::make_tuple(static_cast<long>(std::floor(p.x / tile)),
                                         static_cast<long>(std::floor(p.y / tile)),
                                         static_cast<long>(std::floor(p.z / tile)));
        const auto it = tiles.emplace(key, static_cast<std::int32_t>((tiles.size() * 7919) % 100003)).first;
        if (!clutter[i] && d.index(25) != 0) labels[i] = it->second;
    }
}

struct MergeCase {
    const char* name;
    float tile;
    MergeParams params;
};

MergeParams params(float radius, std::int32_t contacts, float planarity, float angle, float distance,
                   std::int32_t min_size) {
    return MergeParams{radius, contacts, planarity, angle, distance, min_size};
}

const MergeCase kCases[] = {
    {"room.t03.defaults", 0.3f, MergeParams{}},
    {"room.t02.loose", 0.2f, params(0.05f, 1, 0.9f, 10.0f, 0.03f, 5)},
    {"room.t015.wide", 0.15f, params(0.08f, 5, 0.6f, 20.0f, 0.05f, 20)},
};

struct RunDigest {
    int polls = 0;
    std::uint64_t result = 0;
    std::uint64_t progress = 0;
};

RunDigest run(const std::vector<Point3f>& pts, const std::vector<std::int32_t>& labels, const MergeParams& p,
              int cancel_from) {
    ScriptedProgress progress;
    progress.cancel_from = cancel_from;
    progress.state.reset(-3);
    const MergeResult r = run_merge(pts, labels, p, &progress);
    RunDigest out;
    out.polls = progress.polls;
    Fnv1a result;
    result.values(r.labels);
    for (std::int32_t v : {r.num_points, r.num_input_regions, r.num_planar_regions, r.num_adjacency_pairs,
                           r.num_merge_candidates, r.num_output_regions})
        result.value(v);
    result.value(r.cancelled);
    out.result = result.h;
    Fnv1a state;
    for (const std::string& s : progress.stages) state.text(s);
    state.value<std::int64_t>(progress.state.done());
    state.value<std::int64_t>(progress.state.total());
    state.value<bool>(progress.state.cancelled());
    state.text(progress.state.stage_text());
    out.progress = state.h;
    return out;
}

struct Expected {
    const char* name;
    int polls;
    std::uint64_t result;
    std::uint64_t progress;
};

// The reference results; a change to any of them is a change of behaviour.
const Expected kExpected[] = {
    {"room.t03.defaults/complete", 5, 0x8596705427f86378ull, 0x207b67f8774f2099ull},
    {"room.t03.defaults/cancel_from_check_1", 1, 0x260e09f7923c5a43ull, 0xfd2038d830ecd778ull},
    {"room.t03.defaults/cancel_from_check_2", 2, 0x260e09f7923c5a43ull, 0x17d34b67e7a707e7ull},
    {"room.t03.defaults/cancel_from_check_3", 3, 0x260e09f7923c5a43ull, 0x17d34b67e7a707e7ull},
    {"room.t03.defaults/cancel_from_check_4", 4, 0x395f8fd61329d174ull, 0x17d34b67e7a707e7ull},
    {"room.t03.defaults/cancel_from_check_5", 5, 0x51cd91936bd9b976ull, 0x384145352ed31cefull},
    {"room.t02.loose/complete", 5, 0xe06f95e4c065982full, 0x207b67f8774f2099ull},
    {"room.t02.loose/cancel_from_check_1", 1, 0x0ffb302ac861d993ull, 0xfd2038d830ecd778ull},
    {"room.t02.loose/cancel_from_check_2", 2, 0x0ffb302ac861d993ull, 0x17d34b67e7a707e7ull},
    {"room.t02.loose/cancel_from_check_3", 3, 0x0ffb302ac861d993ull, 0x17d34b67e7a707e7ull},
    {"room.t02.loose/cancel_from_check_4", 4, 0xfdffa0b377a369b9ull, 0x17d34b67e7a707e7ull},
    {"room.t02.loose/cancel_from_check_5", 5, 0x98abba6ce67776f8ull, 0x384145352ed31cefull},
    {"room.t015.wide/complete", 5, 0x149ed025317dda7aull, 0x207b67f8774f2099ull},
    {"room.t015.wide/cancel_from_check_1", 1, 0x9c26fc0d30dc6d68ull, 0xfd2038d830ecd778ull},
    {"room.t015.wide/cancel_from_check_2", 2, 0x9c26fc0d30dc6d68ull, 0x17d34b67e7a707e7ull},
    {"room.t015.wide/cancel_from_check_3", 3, 0x9c26fc0d30dc6d68ull, 0x17d34b67e7a707e7ull},
    {"room.t015.wide/cancel_from_check_4", 4, 0xc776a573f190902cull, 0x17d34b67e7a707e7ull},
    {"room.t015.wide/cancel_from_check_5", 5, 0x8bcb722929817229ull, 0x384145352ed31cefull},
};

void check(const std::string& name, const RunDigest& got) {
    if (print_mode()) {
        std::cout << "    {\"" << name << "\", " << got.polls << ", " << hex(got.result) << ", " << hex(got.progress)
                  << "},\n";
        return;
    }
    const Expected* e = find_by_name(kExpected, name);
    ASSERT_NE(e, nullptr) << "no recorded digest for " << name;
    EXPECT_EQ(got.polls, e->polls) << name << ": cancel checks made";
    EXPECT_EQ(hex(got.result), hex(e->result)) << name << ": result";
    EXPECT_EQ(hex(got.progress), hex(e->progress)) << name << ": stages and progress object";
}

class MergeDigest : public ::testing::TestWithParam<MergeCase> {};

}  // namespace

TEST_P(MergeDigest, CompletedAndCancelledRunsMatchTheRecordedOnes) {
    const MergeCase& c = GetParam();
    std::vector<Point3f> pts;
    std::vector<std::int32_t> labels;
    tiled_room(31, 2700.0f, c.tile, pts, labels);
    ASSERT_GT(pts.size(), 10000u);  // the contact scan then checks at two points

    const RunDigest complete = run(pts, labels, c.params, 0);
    check(std::string(c.name) + "/complete", complete);
    for (int k = 1; k <= complete.polls; ++k)
        check(std::string(c.name) + "/cancel_from_check_" + std::to_string(k), run(pts, labels, c.params, k));
}

INSTANTIATE_TEST_SUITE_P(TiledRoom, MergeDigest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });
