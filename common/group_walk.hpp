#pragma once
// Radius searches of up to eight queries in one shared walk of the KD-tree,
// giving each query's offset scatter (OffsetScatterBatch) or its neighbours
// as leaf pieces (PieceBatch). Each query keeps its own search order: where
// the queries agree on the child to enter first they walk together, where they
// disagree the walk splits, and a query that the pruning test sends away from
// a subtree merely rests while the others visit it. So every query sees
// exactly the leaves, in exactly the order, of its own walk, and its six sums
// are added point after point in that order, block by block, as
// column_scatter_product adds them. The queries side by side share the node
// steps and fill the vector lanes of the distance tests and the sums.
//
// For the scatters, a neighbourhood's block length depends on its size,
// which is known only after the walk: a walk that sums as one block serves
// every neighbourhood that is one block long (the common case), and longer
// ones are walked again with their block lengths, after a walk that only
// counts when the previous batch had long ones. Neighbourhoods too short for
// the blocked product (it then takes Eigen's coefficient-wise path) are
// collected and summed on their own.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>

#include "common/kdtree_walk.hpp"
#include "common/scatter_product.hpp"

// The scatter of one neighbourhood and its size.
struct OffsetScatter {
    std::size_t count = 0;
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
};

namespace group_walk_detail {

// One query's neighbourhood size and its six sums.
struct LaneSums {
    std::size_t count = 0;
    float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
};

// A growing list of leaf pieces; entries [0, size), room in items beyond.
struct PieceList {
    std::vector<std::uint64_t> items;
    std::size_t size = 0;
};

// What a group walk adds up: the counts alone, the sums as one block, or the
// sums in blocks of given lengths.
enum class SumMode { kCount, kSingleBlock, kBlocked };

// The longest neighbourhood that column_scatter_product sums as one block.
constexpr std::size_t longest_single_block() { return scatter_blocking::kMaxDepth; }
static_assert(scatter_block_size(longest_single_block()) == longest_single_block() &&
                  scatter_block_size(longest_single_block() + 1) < longest_single_block() + 1,
              "one block up to the deepest, several beyond");

namespace portable {
constexpr std::size_t kLanes = 4;
#include "common/group_walk.inc"
}  // namespace portable

// Processors with AVX2 take eight queries in one 256-bit register. No fused
// multiply-add is enabled, so every sum is the same as elsewhere.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define CLOUDSEG_GROUP_WALK_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr std::size_t kLanes = 8;
#include "common/group_walk.inc"
}  // namespace avx2
#pragma GCC pop_options

inline bool have_avx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// Set by tests to take the portable lanes where AVX2 is present too.
inline bool& portable_lanes_only() {
    static bool only = false;
    return only;
}

// group_sums over n <= 8 queries.
template <SumMode kMode>
void group_sums8(const PointCloudKDTree& tree, const Point3f* queries, std::size_t n, float radius,
                 const bool* wanted, const std::size_t* block, LaneSums* out) {
#ifdef CLOUDSEG_GROUP_WALK_AVX2
    if (have_avx2() && !portable_lanes_only()) {
        avx2::group_sums<kMode>(tree, queries, n, radius, wanted, block, out);
        return;
    }
#endif
    portable::group_sums<kMode>(tree, queries, n < 4 ? n : 4, radius, wanted, block, out);
    if (n > 4)
        portable::group_sums<kMode>(tree, queries + 4, n - 4, radius, wanted == nullptr ? nullptr : wanted + 4,
                                    block == nullptr ? nullptr : block + 4, out + 4);
}

// group_pieces over n <= 8 queries.
inline void group_pieces8(const PointCloudKDTree& tree, const Point3f* queries, std::size_t n, float radius,
                          PieceList* out) {
#ifdef CLOUDSEG_GROUP_WALK_AVX2
    if (have_avx2() && !portable_lanes_only()) {
        avx2::group_pieces(tree, queries, n, radius, out);
        return;
    }
#endif
    portable::group_pieces(tree, queries, n < 4 ? n : 4, radius, out);
    if (n > 4) portable::group_pieces(tree, queries + 4, n - 4, radius, out + 4);
}

// group_pieces_skipping over n <= 8 queries.
template <class Skip>
void group_pieces8_skipping(const FlatKdTree& flat, const Point3f* queries, std::size_t n, float radius,
                            PieceList* out, const Skip& skip) {
#ifdef CLOUDSEG_GROUP_WALK_AVX2
    if (have_avx2() && !portable_lanes_only()) {
        avx2::group_pieces_skipping(flat, queries, n, radius, out, skip);
        return;
    }
#endif
    portable::group_pieces_skipping(flat, queries, n < 4 ? n : 4, radius, out, skip);
    if (n > 4) portable::group_pieces_skipping(flat, queries + 4, n - 4, radius, out + 4, skip);
}

}  // namespace group_walk_detail

// out[j] = the size and offset_scatter of collect_radius_offsets(tree,
// queries[j], radius_value) for j < n <= kMaxQueries, each bit for bit.
class OffsetScatterBatch {
public:
    static constexpr std::size_t kMaxQueries = 8;

    void run(const PointCloudKDTree& tree, const Point3f* queries, std::size_t n, float radius_value,
             OffsetScatter* out) {
        using namespace group_walk_detail;
        if (n > kMaxQueries) throw std::length_error("OffsetScatterBatch: more queries than one group holds");
        if (n == 0) return;
        // Lane counts are 32-bit.
        const std::size_t points = tree.dataset.kdtree_get_point_count();
        if (points == 0 || tree.root_node == nullptr || points >= (std::size_t(1) << 31)) {
            for (std::size_t j = 0; j < n; ++j) one_by_one(tree, queries[j], radius_value, out[j]);
            return;
        }
        constexpr std::size_t longest = longest_single_block();
        LaneSums sums[kMaxQueries];
        if (had_long_) {
            group_sums8<SumMode::kCount>(tree, queries, n, radius_value, nullptr, nullptr, sums);
        } else {
            group_sums8<SumMode::kSingleBlock>(tree, queries, n, radius_value, nullptr, nullptr, sums);
        }
        bool again[kMaxQueries] = {};
        std::size_t block[kMaxQueries] = {};
        bool any_again = false;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t k = sums[j].count;
            if (coefficient_wise_scatter(k)) continue;
            again[j] = had_long_ || k > longest;
            block[j] = scatter_block_size(k);
            any_again = any_again || again[j];
        }
        if (any_again) group_sums8<SumMode::kBlocked>(tree, queries, n, radius_value, again, block, sums);
        had_long_ = false;
        for (std::size_t j = 0; j < n; ++j) {
            const LaneSums& s = sums[j];
            had_long_ = had_long_ || s.count > longest;
            if (coefficient_wise_scatter(s.count)) {
                one_by_one(tree, queries[j], radius_value, out[j]);
                continue;
            }
            out[j].count = s.count;
            out[j].scatter << s.xx, s.xy, s.xz, s.xy, s.yy, s.yz, s.xz, s.yz, s.zz;
        }
    }

private:
    void one_by_one(const PointCloudKDTree& tree, const Point3f& q, float radius_value, OffsetScatter& out) {
        collect_radius_offsets(tree, q, radius_value, scratch_);
        out.count = scratch_.size();
        out.scatter = offset_scatter(scratch_);
    }

    OffsetColumns scratch_;
    // The last run had a neighbourhood longer than one block: nearby queries
    // are alike, so this run counts first rather than sum blocks in vain.
    bool had_long_ = false;
};

// The neighbours of up to kMaxQueries queries as leaf pieces: for query j,
// pieces(j) holds, for every piece of up to 32 positions of a leaf that its
// walk visits and that holds any of its neighbours, in search order, the
// piece's first tree position in the high 32 bits and the mask of its
// positions inside the radius in the low 32. Expanding them in order, each
// mask from its low bit up, lists the positions of radius_neighbors_into's
// unsorted results in order. Consecutive queries share walks in groups of
// eight, so queries near each other are best given next to each other.
class PieceBatch {
public:
    static constexpr std::size_t kMaxQueries = 64;

    // Lists for queries[j], j < n <= kMaxQueries; valid until the next run.
    void run(const PointCloudKDTree& tree, const Point3f* queries, std::size_t n, float radius_value) {
        check_size(n);
        for (auto& list : lists_) list.size = 0;
        const std::size_t points = tree.dataset.kdtree_get_point_count();
        if (n == 0 || points == 0 || tree.root_node == nullptr) return;
        for (std::size_t g = 0; g < n; g += 8) {
            const std::size_t m = n - g < 8 ? n - g : 8;
            group_walk_detail::group_pieces8(tree, queries + g, m, radius_value, lists_ + g);
        }
    }
    // The same over the tree's flat copy, leaving out every subtree whose
    // tree positions [first, last) skip(first, last) rules out: the lists
    // then hold only the pieces outside such subtrees, in the same order.
    template <class Skip>
    void run_skipping(const FlatKdTree& flat, const Point3f* queries, std::size_t n, float radius_value,
                      const Skip& skip) {
        check_size(n);
        for (auto& list : lists_) list.size = 0;
        if (n == 0 || flat.size() == 0) return;
        for (std::size_t g = 0; g < n; g += 8) {
            const std::size_t m = n - g < 8 ? n - g : 8;
            group_walk_detail::group_pieces8_skipping(flat, queries + g, m, radius_value, lists_ + g, skip);
        }
    }
    const std::uint64_t* pieces(std::size_t j) const { return lists_[j].items.data(); }
    std::size_t count(std::size_t j) const { return lists_[j].size; }

private:
    static void check_size(std::size_t n) {
        if (n > kMaxQueries) throw std::length_error("PieceBatch: more queries than one window holds");
    }

    group_walk_detail::PieceList lists_[kMaxQueries];
};
