#pragma once
// The scatter matrix m^T * m of a k x 3 table of offsets held as three
// columns, equal bit for bit to Eigen's dense product on the same table, but
// summing the six distinct entries in one pass instead of Eigen's nine.

#include <algorithm>
#include <cstddef>

#include <Eigen/Core>

#include "common/kdtree_walk.hpp"

// The depth of the blocks in which Eigen's product sums a table of k rows
// (k at least the coefficient-wise threshold): its own choice from the cache
// sizes it finds at run time.
inline std::size_t scatter_block_size(std::size_t k) {
    Eigen::Index kc = static_cast<Eigen::Index>(k);
    Eigen::Index mc = 3;
    Eigen::Index nc = 3;
    Eigen::internal::computeProductBlockingSizes<float, float, 1>(kc, mc, nc, Eigen::Index(1));
    return kc > 0 ? static_cast<std::size_t>(kc) : k;
}

// Equal, bit for bit, to `m.transpose() * m` for the k x 3 Eigen::MatrixXf m
// whose columns are xs[0, k), ys[0, k) and zs[0, k).
inline Eigen::Matrix3f column_scatter_product(const float* xs, const float* ys, const float* zs, std::size_t k) {
    // Short tables take Eigen's coefficient-wise product, whose order depends
    // on its vectorisation; they are cheap, so they go through Eigen itself.
    if (k + 6 < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD) {
        const auto rows = static_cast<Eigen::Index>(k);
        Eigen::MatrixXf m(rows, 3);
        for (Eigen::Index j = 0; j < rows; ++j) {
            m(j, 0) = xs[j];
            m(j, 1) = ys[j];
            m(j, 2) = zs[j];
        }
        return m.transpose() * m;
    }

    // Longer ones take Eigen's blocked product. With three result rows and
    // columns every entry falls to its one-row-by-one-column kernel: the depth
    // is cut into blocks of kc items (Eigen's own choice from the cache
    // sizes), each block's products are added one after another to a zero
    // accumulator, and each block total is then added to the entry, which
    // starts at zero. A product of two columns does not depend on which one
    // is on the left, so the upper triangle repeats the lower one.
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
