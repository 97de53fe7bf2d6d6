// The contact scan must give exactly the counts of a radius query around
// every labelled point, whatever the label layout inside the tree's leaves.

#include <cmath>
#include <cstdint>
#include <ostream>
#include <tuple>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "patchweld/contact_graph.hpp"

using namespace patchweld;

namespace {

// One count per (point, neighbour of another label) pair, from an exact
// unsorted radius query around every labelled finite point.
ContactMap query_counts(const std::vector<Point3f>& points, const std::vector<std::int32_t>& labels,
                        float radius_sq) {
    PointCloud cloud;
    std::vector<std::int32_t> kept;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (labels[i] < 0) continue;
        cloud.pts.push_back(points[i]);
        kept.push_back(labels[i]);
    }
    const auto tree = build_kdtree(cloud);
    ContactMap out;
    std::vector<RadiusItem> items;
    for (std::size_t i = 0; i < cloud.pts.size(); ++i) {
        if (!is_finite_point(cloud.pts[i])) continue;
        radius_neighbors_into(*tree, cloud.pts[i], radius_sq, 0.0f, false, items);
        for (const RadiusItem& item : items) {
            const std::int32_t a = kept[i];
            const std::int32_t b = kept[item.first];
            if (a != b) saturating_increment(out[LabelPair{std::min(a, b), std::max(a, b)}]);
        }
    }
    return out;
}

struct Layout {
    const char* name;
    int label_count;      // labels drawn per point from [0, label_count)
    float patch;          // > 0: label by grid cell of this size instead
    float unlabelled;     // share of points with label -1
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// Clustered points on a few slabs, with exact duplicates (often under another
// label) and non-finite rows.
void scene(const Layout& layout, std::uint32_t seed, std::vector<Point3f>& pts, std::vector<std::int32_t>& labels) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    pts.clear();
    labels.clear();
    for (int i = 0; i < 4000; ++i) {
        const float x = u(gen);
        const float y = u(gen);
        const float z = 0.01f * u(gen) + static_cast<float>(i % 3) * 0.05f;
        std::int32_t label = static_cast<std::int32_t>(gen() % static_cast<std::uint32_t>(layout.label_count));
        if (layout.patch > 0.0f)
            label = static_cast<std::int32_t>(x / layout.patch) * 100 + static_cast<std::int32_t>(y / layout.patch);
        if (u(gen) < layout.unlabelled) label = -1;
        pts.push_back({x, y, z});
        labels.push_back(label);
        if (i % 7 == 0) {
            pts.push_back({x, y, z});
            labels.push_back(i % 14 == 0 ? label : label + 1);
        }
        if (i % 211 == 0) {
            pts.push_back({std::numeric_limits<float>::quiet_NaN(), y, z});
            labels.push_back(label);
        }
    }
}

}  // namespace

class ContactCounts : public ::testing::TestWithParam<std::tuple<Layout, float>> {};

TEST_P(ContactCounts, EqualTheRadiusQueryCounts) {
    const Layout layout = std::get<0>(GetParam());
    const float radius_sq = std::get<1>(GetParam());
    std::vector<Point3f> pts;
    std::vector<std::int32_t> labels;
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
        scene(layout, seed, pts, labels);
        ContactMap got;
        ASSERT_TRUE(scan_contacts(pts, labels, radius_sq, nullptr, got));
        EXPECT_EQ(got, query_counts(pts, labels, radius_sq)) << layout.name << " seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    LayoutsAndRadii, ContactCounts,
    ::testing::Combine(::testing::Values(Layout{"patches", 1, 0.2f, 0.03f}, Layout{"fine patches", 1, 0.03f, 0.0f},
                                         Layout{"random labels", 5, 0.0f, 0.2f}, Layout{"one label", 1, 0.0f, 0.0f}),
                       ::testing::Values(1e-40f, 1e-12f, 4e-4f, 0.0025f, 0.04f)));

// Points on a sphere of radius sqrt(r) around one point sit where the float
// distance test flips, so a box test that cut corners would show.
TEST(ContactCounts, BoundaryDistancesCountAsTheQueryCounts) {
    std::mt19937 gen(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<Point3f> pts{{0.5f, 0.5f, 0.5f}};
    std::vector<std::int32_t> labels{0};
    const float radius_sq = 0.01f;
    for (int i = 0; i < 3000; ++i) {
        float v[3] = {g(gen), g(gen), g(gen)};
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const float scale = 0.1f * (1.0f + (static_cast<float>(i % 5) - 2.0f) * 1e-7f) / len;
        pts.push_back({0.5f + v[0] * scale, 0.5f + v[1] * scale, 0.5f + v[2] * scale});
        labels.push_back(1 + i % 3);
    }
    ContactMap got;
    ASSERT_TRUE(scan_contacts(pts, labels, radius_sq, nullptr, got));
    EXPECT_EQ(got, query_counts(pts, labels, radius_sq));
}
