/*
 * Reconciles per-chunk segmentation results into one global labelling. collect_chunk_results moves
 * every chunk's regions into one list whose positions are the global ids, records in a ClaimTable
 * every region that took each point, and labels core points. merge_chunk_regions then takes the
 * regions that share a claimed point, unites those whose planes agree in a disjoint set, renumbers
 * the groups densely, rewrites the labels and refits each group's plane. The merge needs the
 * claims and labels that collection produced, so collection must run first.
 */
#include "floodseg/reconciliation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "common/disjoint_set.hpp"
#include "common/squared_norm.hpp"

namespace floodseg {

namespace {

// Labels are int32, so global region ids must stay below 2^31.
constexpr std::uint64_t kMaxRegions = std::uint64_t(std::numeric_limits<std::int32_t>::max()) + 1;

// Broken internal consistency throws std::logic_error, which keeps it apart from the
// std::runtime_error used for the 2^31 size limit.
void require(bool ok, const char* message) {
    if (!ok) throw std::logic_error(message);
}

struct RegionPair {
    // The a < b order holds because for_each_shared passes sorted, distinct lists and pairs are
    // formed with i < j.
    std::uint64_t a, b;  // a < b
    bool operator==(const RegionPair& o) const { return a == o.a && b == o.b; }
};

struct RegionPairHash {
    std::size_t operator()(const RegionPair& p) const { return static_cast<std::size_t>(p.a ^ (p.b << 1)); }
};

Point3f normalised(const Point3f& n) {
    const float sq = squared_norm(n.x, n.y, n.z);
    // The negated test also catches NaN. Such a normal is returned unchanged, and a zero normal
    // gives a dot product of 0, an angle of 90, and passes only when angle_deg is 90.
    if (!(sq > 0.0f)) return n;
    const float len = std::sqrt(sq);
    return Point3f{n.x / len, n.y / len, n.z / len};
}

float dot(const Point3f& a, const Point3f& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

Point3f minus(const Point3f& a, const Point3f& b) { return Point3f{a.x - b.x, a.y - b.y, a.z - b.z}; }

// Every pair of distinct regions that claim a common point, once each.
std::unordered_set<RegionPair, RegionPairHash> shared_pairs(ClaimTable& claims, std::uint64_t num_regions) {
    std::unordered_set<RegionPair, RegionPairHash> pairs;
    claims.for_each_shared([&](const std::vector<std::uint64_t>& list) {
        // Each list is sorted and deduplicated, so checking its last and largest id bounds them
        // all. For example, {2, 5, 7} yields (2,5), (2,7) and (5,7); pairs repeated across points
        // collapse in the set.
        require(list.back() < num_regions, "claim names a region that does not exist");
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size(); ++j) pairs.insert(RegionPair{list[i], list[j]});
    });
    return pairs;
}

}  // namespace

std::vector<std::uint64_t> ClaimTable::of(std::size_t point) const {
    std::vector<std::uint64_t> out;
    // The first slot stores region + 1, so 0 means no claim and a slot of 4 means region 3. The
    // remaining claims come from a linear scan of the whole side list.
    if (first_[point] == 0) return out;
    out.push_back(static_cast<std::uint64_t>(first_[point]) - 1);
    for (const auto& extra : more_)
        if (extra.first == point) out.push_back(extra.second);
    return out;
}

CollectedChunks collect_chunk_results(const std::vector<Chunk>& chunks, std::vector<ChunkResult>& results,
                                      std::vector<std::int32_t>& labels) {
    require(results.size() == chunks.size(), "chunk results do not match the chunk list");
    const std::size_t n = labels.size();
    std::size_t total = 0;
    for (const ChunkResult& r : results) total += r.regions.size();
    // The size limit is checked before anything is moved, so exceeding it throws with results and
    // labels untouched.
    if (total > kMaxRegions) throw std::runtime_error("too many regions for 32-bit labels");

    CollectedChunks out;
    out.regions.reserve(total);
    out.claims = ClaimTable(n);
    std::vector<std::uint64_t> to_global;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        ChunkResult& result = results[c];
        to_global.clear();
        for (Region& region : result.regions) {
            // A global id is the region's position in out.regions at the time it is inserted. For
            // example, if chunk 0 has 3 regions they take ids 0 to 2, and chunk 1's local region 0
            // becomes id 3.
            to_global.push_back(out.regions.size());
            out.regions.push_back(std::move(region));
        }
        result.regions.clear();
        // Every point a chunk assigned, core or not, becomes a claim. This is how merging sees
        // regions from different chunks that took the same point.
        result.point_region.for_each([&](std::size_t p, std::uint64_t local) {
            require(p < n && local < to_global.size(), "chunk result maps a point outside the cloud or its regions");
            out.claims.add(p, to_global[static_cast<std::size_t>(local)]);
        });
        // Labels are written only for the chunk's core points. Claims on other points affect
        // merging but not the labels written here.
        for (std::uint64_t p : chunks[c].core) {
            require(p < n, "chunk core holds a point outside the cloud");
            const std::uint64_t* local = result.point_region.find(static_cast<std::size_t>(p));
            labels[static_cast<std::size_t>(p)] =
                local ? static_cast<std::int32_t>(to_global[static_cast<std::size_t>(*local)]) : -1;
        }
        // Read for the last time: released now, so that the claims of later
        // chunks grow into their room instead of beside them.
        result.point_region = IndexMap<std::uint64_t>();
        result.leftovers = IndexSet();
    }
    out.num_regions_pre_merge = out.regions.size();
    return out;
}

float merge_distance_threshold(float distance_factor, float epsilon) {
    // `> 0.0f` is false for NaN and for negative values, so both give a threshold of 0. For
    // example, a factor of 3 with epsilon 0.05 gives 0.15.
    const float factor = distance_factor > 0.0f ? distance_factor : 0.0f;
    return factor * epsilon;
}

bool planes_agree(const Region& a, const Region& b, float angle_deg, float threshold) {
    const Point3f na = normalised(a.normal);
    const Point3f nb = normalised(b.normal);
    // std::min keeps a NaN |dot|, and a NaN angle fails the rejection test.
    const float angle = std::acos(std::min(std::fabs(dot(na, nb)), 1.0f)) * 180.0f / 3.1415927f;
    // Taking |dot| folds opposite normals together, so (0,0,1) and (0,0,-1) give angle 0.
    if (angle > angle_deg) return false;
    // Each centroid is measured against the other region's plane, and both distances must pass.
    // With a threshold of 0 this requires both centroids to lie exactly on each other's planes.
    const float d1 = std::fabs(dot(minus(b.centroid, a.centroid), na));
    const float d2 = std::fabs(dot(minus(a.centroid, b.centroid), nb));
    return d1 <= threshold && d2 <= threshold;
}

std::vector<Region> merge_chunk_regions(std::vector<Region>& regions, ClaimTable& claims,
                                        const MergeOptions& options, float epsilon, const PointCloud& cloud,
                                        std::vector<std::int32_t>& labels) {
    const std::uint64_t num_regions = regions.size();
    require(labels.size() <= cloud.pts.size(), "more labels than points");
    // There is one entry per global region; with merging disabled, every region stays its own
    // group.
    DisjointSet<std::uint64_t> sets(static_cast<std::size_t>(num_regions));

    if (options.enabled) {
        const float threshold = merge_distance_threshold(options.distance_factor, epsilon);
        for (const RegionPair& p : shared_pairs(claims, num_regions)) {
            if (planes_agree(regions[p.a], regions[p.b], options.angle_deg, threshold)) sets.unite(p.a, p.b);
        }
    }

    // Group ids in order of each group's smallest global id.
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> group_of_root(static_cast<std::size_t>(num_regions), kNone);
    std::vector<std::uint64_t> group(static_cast<std::size_t>(num_regions));
    std::uint64_t num_groups = 0;
    // Roots get ids the first time they are seen in ascending g. For example, with regions 0 and 2
    // united, group becomes {0, 1, 0}.
    for (std::uint64_t g = 0; g < num_regions; ++g) {
        std::uint64_t& id = group_of_root[static_cast<std::size_t>(sets.find(g))];
        if (id == kNone) id = num_groups++;
        group[static_cast<std::size_t>(g)] = id;
    }

    // Relabel first and count, so that every member set is sized once.
    std::vector<std::size_t> sizes(static_cast<std::size_t>(num_groups), 0);
    // Labels are rewritten in place from global ids to group ids; -1 stays -1.
    for (std::int32_t& label : labels) {
        if (label < 0) continue;
        require(static_cast<std::uint64_t>(label) < num_regions, "label names a region that does not exist");
        const std::uint64_t id = group[static_cast<std::size_t>(label)];
        label = static_cast<std::int32_t>(id);
        ++sizes[static_cast<std::size_t>(id)];
    }
    // A group whose regions own no labelled point keeps empty members but is still returned and
    // refit.
    std::vector<Region> merged(static_cast<std::size_t>(num_groups));
    for (std::size_t k = 0; k < merged.size(); ++k) merged[k].members.reserve(sizes[k]);
    // Members come only from labelled points and are inserted in ascending point order. Points
    // that a region only claimed in an overlap are not included.
    for (std::size_t p = 0; p < labels.size(); ++p) {
        if (labels[p] >= 0) merged[static_cast<std::size_t>(labels[p])].members.insert(p);
    }
    for (Region& region : merged) fit_region_plane(region, cloud.pts);
    return merged;
}

}  // namespace floodseg
