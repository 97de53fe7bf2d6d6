#pragma once
// floodseg's plane notions: point normals, region plane fits and the seed gate.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "floodseg/index_set.hpp"
#include "floodseg/params.hpp"

namespace floodseg {

struct Region {
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Point3f normal{0.0f, 0.0f, 1.0f};
    IndexSet members;
};

// Replaces `out` with the offsets p - q of q's neighbours p: the points whose
// squared distance to q is below `radius_value` with approximation factor
// `eps`, in the order radius_neighbors_into lists them. `items` is a query
// buffer, used only when eps is not zero.
void collect_neighbour_offsets(const PointCloudKDTree& tree, const Point3f& q, float radius_value, float eps,
                               OffsetColumns& out, std::vector<RadiusItem>& items);

// Bit k set where tree position begin + k (end - begin <= 32) lies strictly
// within `radius` of q, each squared distance summed as the tree sums it;
// with kKeepDists the distances also go to dists[k]. No branches, so the
// compiler can vectorise the tests.
template <bool kKeepDists>
inline std::uint32_t inside_mask(const Point3f* pts, std::size_t begin, std::size_t end, const float (&q)[3],
                                 float radius, float* dists) {
    const float qx = q[0], qy = q[1], qz = q[2];
    std::uint32_t inside = 0;
    for (std::size_t pos = begin; pos < end; ++pos) {
        const float dx = pts[pos].x - qx;
        const float dy = pts[pos].y - qy;
        const float dz = pts[pos].z - qz;
        const float dist = (dx * dx + dy * dy) + dz * dz;
        if (kKeepDists) dists[pos - begin] = dist;
        inside |= static_cast<std::uint32_t>(dist < radius) << (pos - begin);
    }
    return inside;
}

// Calls visit(row, squared distance) for every neighbour of q (squared
// distance below `radius_value`, approximation factor `eps`) in the order of
// the unsorted radius_neighbors_into(tree, q, radius_value, eps, ...)
// results. An exact query walks the tree's leaves directly, without building
// the result list; otherwise `items` receives the query.
template <class Visit>
void for_each_neighbour(const PointCloudKDTree& tree, const Point3f& q, float radius_value, float eps,
                        std::vector<RadiusItem>& items, const Visit& visit) {
    if (eps != 0.0f) {
        radius_neighbors_into(tree, q, radius_value, eps, false, items);
        for (const RadiusItem& item : items) visit(item.first, item.second);
        return;
    }
    struct LeafVisitor {
        const PointCloud& data;
        const float (&q)[3];
        float radius;
        const Visit& visit;
        void leaf(std::size_t left, std::size_t right) {
            // The distance tests of a leaf first, without branches, into a
            // bit mask (leaves hold at most 10 points; a longer range is
            // taken in pieces); then the visits in leaf order. The distance
            // is summed as the tree sums it.
            const Point3f* pts = data.tree_pts.data();
            const std::uint32_t* rows = data.tree_rows.data();
            float dists[32];
            for (std::size_t begin = left; begin < right; begin += 32) {
                const std::size_t end = right - begin > 32 ? begin + 32 : right;
                std::uint32_t inside = inside_mask<true>(pts, begin, end, q, radius, dists);
                while (inside != 0) {
                    const unsigned k = static_cast<unsigned>(__builtin_ctz(inside));
                    inside &= inside - 1;
                    visit(static_cast<std::size_t>(rows[begin + k]), dists[k]);
                }
            }
        }
    };
    const float query[3] = {q.x, q.y, q.z};
    LeafVisitor visitor{tree.dataset, query, radius_value, visit};
    walk_radius_leaves(tree, query, radius_value, visitor);
}

// for_each_neighbour with visit(row) only.
template <class Visit>
void for_each_neighbour_row(const PointCloudKDTree& tree, const Point3f& q, float radius_value, float eps,
                            std::vector<RadiusItem>& items, const Visit& visit) {
    for_each_neighbour(tree, q, radius_value, eps, items, [&visit](std::size_t row, float) { visit(row); });
}

// Radius-query results kept for reuse within one segmentation worker. The
// neighbours of a query row (exact query at the cache's radius value, centred
// on the row's point) are kept as one entry per visited leaf that holds any
// of them, in search order: the leaf's first tree position in the high 32
// bits and a mask of its points inside the radius in the low 32 (leaves hold
// at most 10 points). Expanding the entries in order, each mask from its low
// bit up, gives exactly the walk's items in the walk's order.
//
// A row's list is stored the second time the row is queried (or the first,
// for a cache made to keep first queries), so rows queried once (the common
// case) cost only a bit, and is served from memory from then on. All caches
// of the process together hold at most kEntryBudget entries (256 MB); once
// that is taken, rows are walked again.
class NeighbourCache {
public:
    static constexpr std::int64_t kEntryBudget = std::int64_t(1) << 25;

    NeighbourCache(const PointCloudKDTree& tree, float radius_value, bool keep_first_queries = false)
        : tree_(tree), radius_(radius_value), keep_first_(keep_first_queries),
          queried_(keep_first_queries ? 0 : tree.dataset.pts.size()) {}
    ~NeighbourCache() { budget().fetch_add(reserved_); }
    NeighbourCache(const NeighbourCache&) = delete;
    NeighbourCache& operator=(const NeighbourCache&) = delete;

    static std::size_t entry_first(std::uint64_t entry) { return static_cast<std::size_t>(entry >> 32); }
    static std::uint32_t entry_mask(std::uint64_t entry) { return static_cast<std::uint32_t>(entry); }

    // The neighbours of `row`: `count` entries from the returned pointer,
    // valid until the next call.
    const std::uint64_t* neighbours(std::size_t row, std::size_t& count) {
        if (const Span* span = spans_.find(row)) {
            count = span->count;
            return span->data;
        }
        walk(row);
        count = scratch_count_;
        if (full_ || (!keep_first_ && queried_.insert(row))) return scratch_.data();
        std::uint64_t* stored = room_for(count);
        if (stored == nullptr) return scratch_.data();
        std::copy(scratch_.data(), scratch_.data() + count, stored);
        spans_.set(row, Span{stored, static_cast<std::uint32_t>(count)});
        return stored;
    }

    // Calls visit(tree position) for every neighbour of `row`, in search order.
    template <class Visit>
    void for_each_position(std::size_t row, const Visit& visit) {
        std::size_t count = 0;
        const std::uint64_t* entries = neighbours(row, count);
        for (std::size_t e = 0; e < count; ++e) {
            const std::size_t first = entry_first(entries[e]);
            for (std::uint32_t mask = entry_mask(entries[e]); mask != 0; mask &= mask - 1)
                visit(first + static_cast<std::size_t>(__builtin_ctz(mask)));
        }
    }

private:
    struct Span {
        const std::uint64_t* data = nullptr;
        std::uint32_t count = 0;
    };

    // Entries that the caches of the process may still take.
    static std::atomic<std::int64_t>& budget() {
        static std::atomic<std::int64_t> room{kEntryBudget};
        return room;
    }

    // One entry per leaf piece of up to 32 points with any inside, the
    // distance summed as the tree sums it.
    struct EntryVisitor {
        const Point3f* pts;
        const float (&q)[3];
        float radius;
        std::vector<std::uint64_t>& out;
        std::size_t& count;
        void leaf(std::size_t left, std::size_t right) {
            for (std::size_t begin = left; begin < right; begin += 32) {
                const std::size_t end = right - begin > 32 ? begin + 32 : right;
                const std::uint32_t inside = inside_mask<false>(pts, begin, end, q, radius, nullptr);
                if (inside == 0) continue;
                if (out.size() <= count) out.resize(2 * count + 64);
                out[count++] = (static_cast<std::uint64_t>(begin) << 32) | inside;
            }
        }
    };

    void walk(std::size_t row) {
        const Point3f& p = tree_.dataset.pts[row];
        const float query[3] = {p.x, p.y, p.z};
        scratch_count_ = 0;
        EntryVisitor visitor{tree_.dataset.tree_pts.data(), query, radius_, scratch_, scratch_count_};
        walk_radius_leaves(tree_, query, radius_, visitor);
    }

    // Room for `count` entries in the current block, or in a new block of at
    // least kBlock entries taken from the budget; null once it is spent.
    std::uint64_t* room_for(std::size_t count) {
        constexpr std::size_t kBlock = std::size_t(1) << 19;
        if (blocks_.empty() || block_used_ + count > block_size_) {
            const std::size_t size = count > kBlock ? count : kBlock;
            const auto want = static_cast<std::int64_t>(size);
            if (budget().fetch_sub(want) < want) {
                budget().fetch_add(want);
                full_ = true;
                return nullptr;
            }
            reserved_ += want;
            blocks_.emplace_back(new std::uint64_t[size]);
            block_size_ = size;
            block_used_ = 0;
        }
        std::uint64_t* out = blocks_.back().get() + block_used_;
        block_used_ += count;
        return out;
    }

    const PointCloudKDTree& tree_;
    float radius_;
    bool keep_first_;
    IndexBits queried_;
    IndexMap<Span> spans_;
    std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
    std::size_t block_size_ = 0;
    std::size_t block_used_ = 0;
    std::int64_t reserved_ = 0;
    bool full_ = false;
    std::vector<std::uint64_t> scratch_;
    std::size_t scratch_count_ = 0;
};

// visit(row) for every neighbour of point `row` (coordinates q) as
// for_each_neighbour_row lists them, through `cache` when one is given (made
// for this tree, whose points q is one of, and this radius value; eps zero).
template <class Visit>
void for_each_neighbour_row_of(const PointCloudKDTree& tree, NeighbourCache* cache, std::size_t row,
                               const Point3f& q, float radius_value, float eps, std::vector<RadiusItem>& items,
                               const Visit& visit) {
    if (cache == nullptr) {
        for_each_neighbour_row(tree, q, radius_value, eps, items, visit);
        return;
    }
    const std::uint32_t* rows = tree.dataset.tree_rows.data();
    cache->for_each_position(row, [rows, &visit](std::size_t pos) { visit(static_cast<std::size_t>(rows[pos])); });
}

// Normal of point i from the scatter of its radius neighbours (radius value
// `epsilon`, exact search), offsets taken from point i itself; (0, 0, 1) with
// fewer than 3 neighbours. `scratch` is a reusable offset buffer.
Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon, OffsetColumns& scratch);
Point3f estimate_point_normal(const PointCloudKDTree& tree, const PointCloud& cloud, std::size_t i,
                              float epsilon);

// Calls store(i, normal of i) for every row i of `rows` that `wanted(i)`
// accepts, visiting them in the given order. A normal depends only on the
// coordinates of its own point (query centre and offset origin), so the
// visiting order changes no result: in a spatial order consecutive queries
// walk the same nodes, and a point whose coordinates are bitwise equal to one
// of the last few visited (duplicates lie together) reuses that normal
// instead of querying again.
template <class Rows, class Wanted, class Store>
void estimate_point_normals(const PointCloudKDTree& tree, const PointCloud& cloud, float epsilon,
                            const Rows& rows, const Wanted& wanted, const Store& store) {
    constexpr std::size_t kRecent = 16;
    Point3f recent_pts[kRecent];
    Point3f recent_normals[kRecent];
    std::size_t recent_count = 0;
    std::size_t recent_next = 0;
    OffsetColumns scratch;
    for (const auto row : rows) {
        const std::size_t i = static_cast<std::size_t>(row);
        if (!wanted(i)) continue;
        const Point3f& p = cloud.pts[i];
        std::size_t hit = kRecent;
        for (std::size_t k = 0; k < recent_count; ++k) {
            if (std::memcmp(&recent_pts[k], &p, sizeof(Point3f)) == 0) {
                hit = k;
                break;
            }
        }
        if (hit != kRecent) {
            store(i, recent_normals[hit]);
            continue;
        }
        const Point3f normal = estimate_point_normal(tree, cloud, i, epsilon, scratch);
        recent_pts[recent_next] = p;
        recent_normals[recent_next] = normal;
        recent_next = (recent_next + 1) % kRecent;
        if (recent_count < kRecent) ++recent_count;
        store(i, normal);
    }
}

// Centroid and normal of the region's members (members unchanged).
void fit_region_plane(Region& region, const std::vector<Point3f>& points);

// Whether `seed` may start a region: enough neighbours and a planar enough
// neighbourhood. Always true with gating off. `offsets` and `items` are
// reusable buffers.
bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params, OffsetColumns& offsets, std::vector<RadiusItem>& items);
bool seed_passes_gating(std::size_t seed, const PointCloud& cloud, const PointCloudKDTree& tree,
                        const FloodsegParams& params);

}  // namespace floodseg
