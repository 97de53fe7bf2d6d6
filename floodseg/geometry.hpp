#pragma once
// floodseg's plane notions: point normals, region plane fits and the seed gate.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/group_walk.hpp"
#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "common/squared_norm.hpp"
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

// The widest piece of a leaf that one mask covers.
constexpr std::size_t kMaskWidth = 32;

// Bit k set where tree position begin + k lies strictly within `radius` of
// q, for the piece of at most kMaskWidth positions from `begin` that ends at
// or before `right`; each squared distance is summed as the tree sums it, and
// with kKeepDists the distances also go to dists[k] (kMaskWidth of room). No
// branches, so the compiler can vectorise the tests.
template <bool kKeepDists>
inline std::uint32_t inside_mask(const Point3f* pts, std::size_t begin, std::size_t right, const float (&q)[3],
                                 float radius, float* dists) {
    const std::size_t end = right - begin > kMaskWidth ? begin + kMaskWidth : right;
    const float qx = q[0], qy = q[1], qz = q[2];
    std::uint32_t inside = 0;
    for (std::size_t pos = begin; pos < end; ++pos) {
        const float dx = pts[pos].x - qx;
        const float dy = pts[pos].y - qy;
        const float dz = pts[pos].z - qz;
        const float dist = squared_norm(dx, dy, dz);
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
            float dists[kMaskWidth];
            for (std::size_t begin = left; begin < right; begin += kMaskWidth) {
                std::uint32_t inside = inside_mask<true>(pts, begin, right, q, radius, dists);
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

// The bytes that the neighbour-list caches of one call (a segmentation run,
// or a leftover pass on its own) may hold together: each cache takes bytes
// before it allocates and gives them back when it is destroyed. Caches of
// different calls never share one.
class CacheBudget {
public:
    static constexpr std::int64_t kDefaultBytes = std::int64_t(256) << 20;

    explicit CacheBudget(std::int64_t bytes = kDefaultBytes) : room_(bytes) {}
    CacheBudget(const CacheBudget&) = delete;
    CacheBudget& operator=(const CacheBudget&) = delete;

    // Takes `bytes` when that much is left; false (nothing taken) otherwise.
    bool take(std::int64_t bytes) {
        if (room_.fetch_sub(bytes) < bytes) {
            room_.fetch_add(bytes);
            return false;
        }
        return true;
    }
    void give(std::int64_t bytes) { room_.fetch_add(bytes); }
    std::int64_t room() const { return room_.load(); }

private:
    std::atomic<std::int64_t> room_;
};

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
// case) cost only a bit, and is served from memory from then on. The asked
// rows are marked by tree position in SparseBits, so the marks of a worker
// cost about its own working set. Everything the cache holds (entries, the
// table of stored lists and the marks) is taken from `budget` before it is
// allocated; once the budget refuses, rows are walked again and no longer
// marked. What is served never depends on what is stored.
class NeighbourCache {
public:
    NeighbourCache(const PointCloudKDTree& tree, float radius_value, CacheBudget& budget,
                   bool keep_first_queries = false)
        : tree_(tree), radius_(radius_value), keep_first_(keep_first_queries), budget_(budget),
          positioned_(tree.dataset.tree_positions.size() == tree.dataset.pts.size()) {}
    ~NeighbourCache() { budget_.give(reserved_); }
    NeighbourCache(const NeighbourCache&) = delete;
    NeighbourCache& operator=(const NeighbourCache&) = delete;

    static std::size_t entry_first(std::uint64_t entry) { return static_cast<std::size_t>(entry >> 32); }
    static std::uint32_t entry_mask(std::uint64_t entry) { return static_cast<std::uint32_t>(entry); }

    // Bytes taken from the budget and still held.
    std::int64_t held_bytes() const { return reserved_; }

    // The neighbours of `row`: `count` entries from the returned pointer,
    // valid until the next call.
    const std::uint64_t* neighbours(std::size_t row, std::size_t& count) {
        if (const Span* span = spans_.find(row)) {
            count = span->count;
            return span->data;
        }
        walk(row);
        count = scratch_count_;
        return keep(row, scratch_.data(), count);
    }

    // The neighbours of rows[j] for j < n <= kGroup, as neighbours() gives
    // them: counts[j] entries from lists[j], valid until the next call. The
    // rows that must be walked share walks, in the order of their tree
    // positions so that the rows of a walk lie close together. A larger n
    // throws std::length_error (in every build).
    //
    // Given the tree's flat copy and a rule skip(first, last), a row whose
    // list is not stored by this call (most rows, asked for the first time)
    // is walked leaving out every subtree whose tree positions [first, last)
    // the rule rules out: its list then lacks the pieces there, which the
    // caller must not need.
    static constexpr std::size_t kGroup = PieceBatch::kMaxQueries;
    void neighbours_of_group(const std::size_t* rows, std::size_t n, const std::uint64_t** lists,
                             std::size_t* counts) {
        neighbours_of_group(rows, n, lists, counts, nullptr, [](std::size_t, std::size_t) { return false; });
    }
    template <class Skip>
    void neighbours_of_group(const std::size_t* rows, std::size_t n, const std::uint64_t** lists,
                             std::size_t* counts, const FlatKdTree* flat, const Skip& skip) {
        if (n > kGroup) throw std::length_error("more rows than one shared walk takes");
        // (tree position, j) of the rows to walk whole and of those to walk
        // with the rule.
        std::pair<std::uint32_t, std::uint32_t> whole[kGroup], partial[kGroup];
        std::size_t wholes = 0, partials = 0;
        const std::vector<std::uint32_t>& positions = tree_.dataset.tree_positions;
        for (std::size_t j = 0; j < n; ++j) {
            if (const Span* span = spans_.find(rows[j])) {
                lists[j] = span->data;
                counts[j] = span->count;
                continue;
            }
            const std::pair<std::uint32_t, std::uint32_t> item{positioned_ ? positions[rows[j]] : 0u,
                                                               static_cast<std::uint32_t>(j)};
            if (flat != nullptr && !stored_if_walked(mark_at(rows[j], item.first)))
                partial[partials++] = item;
            else
                whole[wholes++] = item;
        }
        if (wholes > 0) {
            std::sort(whole, whole + wholes);
            Point3f queries[kGroup];
            for (std::size_t w = 0; w < wholes; ++w) queries[w] = tree_.dataset.pts[rows[whole[w].second]];
            group_.run(tree_, queries, wholes, radius_);
            for (std::size_t w = 0; w < wholes; ++w) {
                const std::size_t j = whole[w].second;
                lists[j] = keep(rows[j], group_.pieces(w), group_.count(w));
                counts[j] = group_.count(w);
            }
        }
        if (partials > 0) {
            std::sort(partial, partial + partials);
            Point3f queries[kGroup];
            for (std::size_t w = 0; w < partials; ++w) queries[w] = tree_.dataset.pts[rows[partial[w].second]];
            partial_group_.run_skipping(*flat, queries, partials, radius_, skip);
            for (std::size_t w = 0; w < partials; ++w) {
                const std::size_t j = partial[w].second;
                // Marked as asked, as keep() would, but never stored; a row
                // walked this way was not marked (stored_if_walked said so).
                if (!keep_first_) mark_unasked(mark_at(rows[j], partial[w].first));
                lists[j] = partial_group_.pieces(w);
                counts[j] = partial_group_.count(w);
            }
        }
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

    // The key of a row's mark: its tree position (the row itself for a tree
    // without positions); kNoMark for a row kept out of the tree, which has
    // no neighbours and is never stored.
    static constexpr std::size_t kNoMark = std::numeric_limits<std::size_t>::max();
    std::size_t mark_of(std::size_t row) const {
        return mark_at(row, positioned_ ? tree_.dataset.tree_positions[row] : 0u);
    }
    // The same given the row's tree position (ignored without positions).
    std::size_t mark_at(std::size_t row, std::uint32_t position) const {
        if (!positioned_) return row;
        return position == PointCloud::kNoTreePosition ? kNoMark : position;
    }

    // Whether keep() would store a list walked now for the row of `mark`.
    bool stored_if_walked(std::size_t mark) const {
        if (full_) return false;
        if (keep_first_) return true;
        return mark != kNoMark && queried_.contains(mark);
    }

    // Marks the row of `mark` as asked; whether it was not marked before
    // (also when it cannot be marked, so that it is not stored).
    bool first_query(std::size_t mark) {
        if (full_) return true;
        if (mark == kNoMark) return true;
        if (queried_.contains(mark)) return false;
        mark_unasked(mark);
        return true;
    }
    // Marks the row of `mark`, known not to be marked, as asked. A mark in a
    // block already held costs nothing from the budget, so only a new block
    // goes through it.
    void mark_unasked(std::size_t mark) {
        if (full_ || mark == kNoMark) return;
        if (queried_.insert_if_held(mark)) return;
        if (!grow_to(queried_.bytes(), queried_.bytes_after_insert(mark))) return;
        queried_.insert(mark);
    }

    // Takes from the budget what a structure that holds `now` bytes needs to
    // hold `after`; false (and the cache full) when the budget refuses.
    bool grow_to(std::size_t now, std::size_t after) {
        if (after <= now) return true;
        const auto want = static_cast<std::int64_t>(after - now);
        if (!budget_.take(want)) {
            full_ = true;
            return false;
        }
        reserved_ += want;
        return true;
    }

    // The walked list of `row` (count entries at `list`), stored if the row
    // is due; returns where the list is to be read.
    const std::uint64_t* keep(std::size_t row, const std::uint64_t* list, std::size_t count) {
        if (full_) return list;
        const std::size_t mark = mark_of(row);
        if ((!keep_first_ && first_query(mark)) || mark == kNoMark) return list;
        std::uint64_t* stored = room_for(count);
        if (stored == nullptr) return list;
        if (!grow_to(spans_.table_bytes(), spans_.table_bytes_after_new_key())) {
            block_used_ -= count;
            return list;
        }
        std::copy(list, list + count, stored);
        spans_.set(row, Span{stored, static_cast<std::uint32_t>(count)});
        return stored;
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
            for (std::size_t begin = left; begin < right; begin += kMaskWidth) {
                const std::uint32_t inside = inside_mask<false>(pts, begin, right, q, radius, nullptr);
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

    // Room for `count` entries in the current block, or in a new block taken
    // from the budget; null once it refuses. Blocks start small, so that a
    // small working set holds little, and double up to kLargestBlock entries.
    std::uint64_t* room_for(std::size_t count) {
        constexpr std::size_t kFirstBlock = std::size_t(1) << 12;
        constexpr std::size_t kLargestBlock = std::size_t(1) << 19;
        if (blocks_.empty() || block_used_ + count > block_size_) {
            const std::size_t next =
                blocks_.empty() ? kFirstBlock : std::min(2 * block_size_, kLargestBlock);
            const std::size_t size = count > next ? count : next;
            if (!grow_to(0, size * sizeof(std::uint64_t))) return nullptr;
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
    CacheBudget& budget_;
    bool positioned_;
    SparseBits queried_;  // by tree position
    IndexMap<Span> spans_;
    std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
    std::size_t block_size_ = 0;
    std::size_t block_used_ = 0;
    std::int64_t reserved_ = 0;
    bool full_ = false;
    std::vector<std::uint64_t> scratch_;
    std::size_t scratch_count_ = 0;
    PieceBatch group_;
    PieceBatch partial_group_;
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

// The normals of several points (as estimate_point_normal gives them) from
// one shared walk of the tree for up to kSize points at a time.
class NormalBatch {
public:
    static constexpr std::size_t kSize = 8;
    NormalBatch();
    ~NormalBatch();
    NormalBatch(const NormalBatch&) = delete;
    NormalBatch& operator=(const NormalBatch&) = delete;

    // normals[j] for the points pts[j], j < n <= kSize; a larger n throws
    // std::length_error (in every build).
    void run(const PointCloudKDTree& tree, const Point3f* pts, std::size_t n, float epsilon, Point3f* normals);

private:
    struct Scratch;
    std::unique_ptr<Scratch> scratch_;
};

// Calls store(i, normal of i) for every row i of `rows` that `wanted(i)`
// accepts. A normal depends only on the coordinates of its own point (query
// centre and offset origin), so the order in which normals are computed and
// stored changes no result: in a spatial order consecutive queries walk the
// same nodes and share one walk in groups of NormalBatch::kSize, and a point
// whose coordinates are bitwise equal to one of the last few (duplicates lie
// together) takes that normal instead of a query of its own.
template <class Rows, class Wanted, class Store>
void estimate_point_normals(const PointCloudKDTree& tree, const PointCloud& cloud, float epsilon,
                            const Rows& rows, const Wanted& wanted, const Store& store) {
    constexpr std::size_t kRecent = 16;
    constexpr std::size_t kGroup = NormalBatch::kSize;
    Point3f recent_pts[kRecent];
    Point3f recent_normals[kRecent];
    std::size_t recent_count = 0;
    std::size_t recent_next = 0;
    // The group waiting for its walk, and the rows that repeat one of its
    // points (row, group slot).
    Point3f group_pts[kGroup];
    std::size_t group_rows[kGroup];
    Point3f group_normals[kGroup];
    std::size_t group_size = 0;
    std::vector<std::pair<std::size_t, std::size_t>> repeats;
    NormalBatch batch;

    // The first of pts[0, count) bitwise equal to p, or `count`.
    const auto find_same = [](const Point3f* pts, std::size_t count, const Point3f& p) {
        std::size_t k = 0;
        while (k < count && std::memcmp(&pts[k], &p, sizeof(Point3f)) != 0) ++k;
        return k;
    };
    const auto flush = [&] {
        batch.run(tree, group_pts, group_size, epsilon, group_normals);
        for (std::size_t j = 0; j < group_size; ++j) {
            store(group_rows[j], group_normals[j]);
            recent_pts[recent_next] = group_pts[j];
            recent_normals[recent_next] = group_normals[j];
            recent_next = (recent_next + 1) % kRecent;
            if (recent_count < kRecent) ++recent_count;
        }
        for (const auto& r : repeats) store(r.first, group_normals[r.second]);
        repeats.clear();
        group_size = 0;
    };
    for (const auto row : rows) {
        const std::size_t i = static_cast<std::size_t>(row);
        if (!wanted(i)) continue;
        const Point3f& p = cloud.pts[i];
        const std::size_t hit = find_same(recent_pts, recent_count, p);
        if (hit != recent_count) {
            store(i, recent_normals[hit]);
            continue;
        }
        const std::size_t slot = find_same(group_pts, group_size, p);
        if (slot != group_size) {
            // A long run of one point waits no longer than this.
            repeats.emplace_back(i, slot);
            if (repeats.size() >= 4096) flush();
            continue;
        }
        group_pts[group_size] = p;
        group_rows[group_size] = i;
        if (++group_size == kGroup) flush();
    }
    if (group_size > 0) flush();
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
