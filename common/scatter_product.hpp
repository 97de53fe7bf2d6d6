#pragma once
// The scatter matrix m^T * m of a k x 3 table of offsets held as three
// columns, equal bit for bit to Eigen's dense product on the same table at
// Eigen's default x86-64 cache sizes, but summing the six distinct entries in
// one pass instead of Eigen's nine, and in an order that does not depend on
// the processor.

#include <algorithm>
#include <cstddef>

#include <Eigen/Core>

#include "common/kdtree_walk.hpp"

// The depth of the blocks in which column_scatter_product sums a table of k
// rows (k at least the coefficient-wise threshold). It is the depth that
// Eigen 3.4's single-threaded blocking heuristic gives a 3 x k by k x 3 float
// product with its default x86-64 cache sizes (32 KiB L1) and the SSE2 kernel
// (8 x 4 register block), fixed here so that the order of the sums, and so
// every rounded result, is the same whatever cache sizes the processor
// reports: Eigen itself would choose the depth from those at run time.
namespace scatter_blocking {
constexpr std::size_t kL1Bytes = 32 * 1024;
constexpr std::size_t kRegisterRows = 8;  // mr: two SSE packets of floats
constexpr std::size_t kRegisterCols = 4;  // nr
constexpr std::size_t kPeeling = 8;
constexpr std::size_t kPanelBytesPerDepth = (kRegisterRows + kRegisterCols) * sizeof(float);
constexpr std::size_t kResultBlockBytes = kRegisterRows * kRegisterCols * sizeof(float);
// The deepest block: an mr x kc panel of the left side and a kc x nr panel
// of the right side, with the result block, fit in L1; a multiple of 8.
constexpr std::size_t kMaxDepth = ((kL1Bytes - kResultBlockBytes) / kPanelBytesPerDepth) & ~(kPeeling - 1);
// Products with every dimension below this are not blocked at all.
constexpr std::size_t kUnblockedBelow = 48;
static_assert(kMaxDepth == 680, "the depth the recorded results were summed with");
}  // namespace scatter_blocking

constexpr std::size_t scatter_block_size(std::size_t k) {
    using namespace scatter_blocking;
    if (k < kUnblockedBelow || k <= kMaxDepth) return k;
    // As many blocks as with the deepest one, the last as long as possible.
    if (k % kMaxDepth == 0) return kMaxDepth;
    return kMaxDepth - kPeeling * ((kMaxDepth - 1 - k % kMaxDepth) / (kPeeling * (k / kMaxDepth + 1)));
}

// Whether Eigen sums `m.transpose() * m` for a k x 3 m coefficient-wise
// instead of blocked: it does when the product's depth k plus the rows and
// columns of its 3 x 3 result (3 + 3) is below its threshold.
constexpr bool coefficient_wise_scatter(std::size_t k) { return k + 6 < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD; }

// Equal, bit for bit, to `m.transpose() * m` for the k x 3 Eigen::MatrixXf m
// whose columns are xs[0, k), ys[0, k) and zs[0, k), as Eigen computes it
// with its default x86-64 cache sizes.
inline Eigen::Matrix3f column_scatter_product(const float* xs, const float* ys, const float* zs, std::size_t k) {
    // Short tables take Eigen's coefficient-wise product, whose order depends
    // on its vectorisation (fixed at build time) and never on cache sizes;
    // they are cheap, so they go through Eigen itself.
    if (coefficient_wise_scatter(k)) {
        const auto rows = static_cast<Eigen::Index>(k);
        Eigen::MatrixXf m(rows, 3);
        for (Eigen::Index j = 0; j < rows; ++j) {
            m(j, 0) = xs[j];
            m(j, 1) = ys[j];
            m(j, 2) = zs[j];
        }
        return m.transpose() * m;
    }

    // Longer ones follow Eigen's blocked product. With three result rows and
    // columns every entry falls to its one-row-by-one-column kernel: the depth
    // is cut into blocks of scatter_block_size(k) items, each block's
    // products are added one after another to a zero accumulator, and each
    // block total is then added to the entry, which starts at zero. A
    // product of two columns does not depend on which one is on the left, so
    // the upper triangle repeats the lower one.
    const std::size_t block = scatter_block_size(k);

    float txx = 0.0f, txy = 0.0f, txz = 0.0f, tyy = 0.0f, tyz = 0.0f, tzz = 0.0f;
    for (std::size_t begin = 0; begin < k; begin += block) {
        const std::size_t end = std::min(begin + block, k);
        float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
        for (std::size_t j = begin; j < end; ++j) {
            const float dx = xs[j];
            const float dy = ys[j];
            const float dz = zs[j];
            xx = xx + dx * dx;
            xy = xy + dy * dx;
            xz = xz + dz * dx;
            yy = yy + dy * dy;
            yz = yz + dz * dy;
            zz = zz + dz * dz;
        }
        txx = txx + xx;
        txy = txy + xy;
        txz = txz + xz;
        tyy = tyy + yy;
        tyz = tyz + yz;
        tzz = tzz + zz;
    }
    Eigen::Matrix3f scatter;
    scatter << txx, txy, txz, txy, tyy, tyz, txz, tyz, tzz;
    return scatter;
}

// The scatter of a neighbourhood's offsets, as collected by the radius walk.
inline Eigen::Matrix3f offset_scatter(const OffsetColumns& offsets) {
    return column_scatter_product(offsets.x(), offsets.y(), offsets.z(), offsets.size());
}
