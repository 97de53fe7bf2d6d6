#pragma once
// NeighbourCache: the radius-query results of one segmentation worker (or
// leftover pass), kept for reuse as leaf pieces, and CacheBudget, the bytes
// that the caches of one call may hold together.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/group_walk.hpp"
#include "common/kdtree_walk.hpp"
#include "common/point_cloud.hpp"
#include "floodseg/bit_sets.hpp"
#include "floodseg/index_map.hpp"
#include "floodseg/neighbour_search.hpp"

namespace floodseg {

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
    // Calls visit(neighbour row) for every neighbour of `row`, in the order
    // of for_each_neighbour_row(tree, tree.dataset.pts[row], radius value,
    // 0, ...).
    template <class Visit>
    void for_each_row(std::size_t row, const Visit& visit) {
        const std::uint32_t* rows = tree_.dataset.tree_rows.data();
        for_each_position(row, [rows, &visit](std::size_t pos) { visit(static_cast<std::size_t>(rows[pos])); });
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

}  // namespace floodseg
