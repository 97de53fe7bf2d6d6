#include "features/eigen_features.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <Eigen/Eigenvalues>

#include "features/radius_search.hpp"

namespace features {

PointFeatures decompose_scatter(const ScatterSums& s) {
    Eigen::Matrix3f m;
    m << s.xx, s.xy, s.xz, s.xy, s.yy, s.yz, s.xz, s.yz, s.zz;
    // The general iterative method (not computeDirect); its status is not consulted.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(m);
    const Eigen::Vector3f& values = solver.eigenvalues();
    const Eigen::Matrix3f& vectors = solver.eigenvectors();
    PointFeatures out;
    for (int k = 0; k < 3; ++k) {
        out.eigenvalues[k] = values(k);
        out.normal[k] = vectors(k, 0);
    }
    return out;
}

namespace {

constexpr std::int64_t kBatch = 64;

// Rows are visited in blocks of consecutive rows, a multiple of the progress
// batch so that every block starts with an empty batch. A block holds a fixed
// share of the cloud, so a block's queries lie about as densely in space at
// every cloud size, and at least 65536 rows.
std::size_t visit_block(std::size_t n) {
    constexpr std::size_t kMinBlock = 65536;
    constexpr std::size_t kBlocksPerCloud = 16;
    const std::size_t share = (n / kBlocksPerCloud + kBatch - 1) / kBatch * kBatch;
    return std::max(kMinBlock, share);
}

// done advances by one atomic addition per 64 points counted, plus one for
// the remainder at the end.
struct BatchCounter {
    ProgressState* progress;
    std::int64_t shown = 0;  // added to done so far
    std::int64_t open = 0;   // counted, not yet added

    void count(std::int64_t points) {
        if (!progress) return;
        open += points;
        while (open >= kBatch) {
            progress->add_done(kBatch);
            shown += kBatch;
            open -= kBatch;
        }
    }
    // Takes back the points counted but not yet added to done.
    void withdraw_open() { open = 0; }
    void finish() {
        if (progress && open > 0) progress->add_done(open);
    }
};

constexpr std::uint32_t kUnlisted = 0xFFFFFFFFu;

// One visit: a row and the packed position where its point first appears
// (kUnlisted for a row that no voxel list holds). The packed copy holds the
// row's own coordinates there, read from the same array, so the query point
// is read from memory the walk is about to touch anyway.
struct Visit {
    std::uint32_t row;
    std::uint32_t packed;
};

// visit[b..e) holds the rows b..e-1 of each block, ordered by their packed
// position; rows the index does not list follow in row order. Each point's
// result depends only on its own query, so the order of visits changes
// nothing but memory traffic.
std::vector<Visit> visit_order(const PackedCloud& cloud, std::size_t n, std::size_t block) {
    std::vector<std::uint32_t> first_seen(n, kUnlisted);
    const std::uint32_t packed = static_cast<std::uint32_t>(cloud.points());
    for (std::uint32_t p = 0; p < packed; ++p) {
        std::uint32_t& f = first_seen[cloud.rows[p]];
        if (f == kUnlisted) f = p;
    }
    std::vector<std::size_t> fill((n + block - 1) / block);
    for (std::size_t b = 0; b < fill.size(); ++b) fill[b] = b * block;
    std::vector<Visit> visit(n);
    for (std::uint32_t p = 0; p < packed; ++p) {
        const std::uint32_t row = cloud.rows[p];
        if (first_seen[row] == p) visit[fill[row / block]++] = Visit{row, p};
    }
    for (std::size_t row = 0; row < n; ++row) {
        if (first_seen[row] == kUnlisted) visit[fill[row / block]++] = Visit{static_cast<std::uint32_t>(row), kUnlisted};
    }
    return visit;
}

}  // namespace

// Memory held during a call, beyond the outputs: the packed coordinate copy
// and the visit list (about 24 bytes per point, plus 4 bytes per point while
// the visit order is built), the results of one block (24 bytes per row of a
// block) and about 60 bytes per occupied voxel and column.
void compute_pcd_features(const VoxelHashIndex& index, const CoordRows& coords, float radius, float voxel_size,
                          ProgressState* progress, float* eigenvalues, float* normals) {
    require_rows_within(index, coords.rows);
    if (progress) progress->reset(static_cast<std::int64_t>(coords.rows));
    const std::size_t n = coords.rows;
    const auto write_row = [&](std::size_t i, const PointFeatures& f) {
        for (int k = 0; k < 3; ++k) {
            eigenvalues[3 * i + k] = f.eigenvalues[k];
            normals[3 * i + k] = f.normal[k];
        }
    };
    BatchCounter counter{progress};

    if (!radius_query_can_find(index, radius, voxel_size)) {
        // Every neighbourhood is empty: one decomposition serves every row,
        // and nothing is packed or ordered for searches that cannot happen.
        const PointFeatures empty = decompose_scatter(ScatterSums{});
        for (std::size_t i = 0; i < n; ++i) {
            if (progress && progress->cancelled()) continue;
            write_row(i, empty);
            counter.count(1);
        }
        counter.finish();
        return;
    }

    PackedCloud cloud;
    build_packed_cloud(index, coords, cloud);
    const std::size_t block_rows = visit_block(n);
    const std::vector<Visit> visit = visit_order(cloud, n, block_rows);
    cloud.rows = std::vector<std::uint32_t>();
    PackedScratch scratch;
    const auto features_of = [&](const QueryPoint& q) {
        // Offsets from the point itself, summed in neighbour order.
        ScatterSums sums;
        for_each_packed_neighbor(index, cloud, radius, q, voxel_size, scratch,
                                 [&sums](float dx, float dy, float dz) { sums.add(dx, dy, dz); });
        return decompose_scatter(sums);
    };
    const auto query_of = [&](const Visit& v) {
        if (v.packed == kUnlisted) return QueryPoint{coords.x(v.row), coords.y(v.row), coords.z(v.row)};
        return QueryPoint{cloud.x[v.packed], cloud.y[v.packed], cloud.z[v.packed]};
    };

    // A block's points are counted as they are computed, in visit order, so
    // done moves through the whole run; their rows are written once the block
    // is complete. A cancel inside a block keeps rows begin .. m-1, where m is
    // what done shows or the end of the block's leading finished rows,
    // whichever is further: the rows among them that the visit had not reached
    // are computed then, and the other finished rows are dropped.
    std::vector<PointFeatures> results(std::min(n, block_rows));
    for (std::size_t begin = 0; begin < n; begin += block_rows) {
        const std::size_t end = std::min(n, begin + block_rows);
        std::size_t k = begin;
        for (; k < end; ++k) {
            if (progress && progress->cancelled()) break;
            results[k - begin] = features_of(query_of(visit[k]));
            counter.count(1);
        }
        if (k == end) {
            for (std::size_t j = begin; j < end; ++j) write_row(visit[j].row, results[j - begin]);
            continue;
        }
        std::vector<std::uint32_t> slot(end - begin, kUnlisted);
        for (std::size_t j = begin; j < k; ++j) slot[visit[j].row - begin] = static_cast<std::uint32_t>(j - begin);
        std::size_t leading = begin;
        while (leading < k && slot[leading - begin] != kUnlisted) ++leading;
        const std::size_t shown = static_cast<std::size_t>(counter.shown);
        const std::size_t kept = std::max(leading, shown);
        // The missing rows in the visit's own order, which keeps its locality.
        for (std::size_t j = k; j < end; ++j) {
            if (visit[j].row >= kept) continue;
            results[j - begin] = features_of(query_of(visit[j]));
            slot[visit[j].row - begin] = static_cast<std::uint32_t>(j - begin);
        }
        for (std::size_t i = begin; i < kept; ++i) write_row(i, results[slot[i - begin]]);
        // The open batch now stands for the kept rows beyond what done shows.
        counter.withdraw_open();
        counter.count(static_cast<std::int64_t>(kept - shown));
        // Go on in row order from the first row not kept, reading the flag
        // before every point.
        for (std::size_t i = kept; i < n; ++i) {
            if (progress->cancelled()) continue;
            write_row(i, features_of(QueryPoint{coords.x(i), coords.y(i), coords.z(i)}));
            counter.count(1);
        }
        break;
    }
    counter.finish();
}

}  // namespace features
