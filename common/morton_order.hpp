#pragma once
// Orders point rows along a Morton (Z-order) curve so that consecutive KD-tree
// queries touch nearby nodes and points. Only speed depends on this order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/point_cloud.hpp"

// Spreads the low 21 bits of v so that two zero bits follow each bit.
inline std::uint64_t spread_bits_3d(std::uint64_t v) {
    v &= 0x1fffffull;
    v = (v | (v << 32)) & 0x1f00000000ffffull;
    v = (v | (v << 16)) & 0x1f0000ff0000ffull;
    v = (v | (v << 8)) & 0x100f00f00f00f00full;
    v = (v | (v << 4)) & 0x10c30c30c30c30c3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

// Sorts `rows` (indices into `pts`) along a Morton curve over the bounding box
// of their finite points; rows with a non-finite coordinate come last.
template <class Row>
void sort_rows_by_morton(std::vector<Row>& rows, const std::vector<Point3f>& pts) {
    constexpr double kCells = 2097151.0;  // 2^21 - 1 cells per axis
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (Row row : rows) {
        const Point3f& p = pts[row];
        if (!is_finite_point(p)) continue;
        const double c[3] = {p.x, p.y, p.z};
        for (int d = 0; d < 3; ++d) {
            lo[d] = std::min(lo[d], c[d]);
            hi[d] = std::max(hi[d], c[d]);
        }
    }
    double scale[3];
    for (int d = 0; d < 3; ++d) scale[d] = hi[d] > lo[d] ? kCells / (hi[d] - lo[d]) : 0.0;

    std::vector<std::pair<std::uint64_t, Row>> keyed;
    keyed.reserve(rows.size());
    for (Row row : rows) {
        const Point3f& p = pts[row];
        std::uint64_t code = std::numeric_limits<std::uint64_t>::max();
        if (is_finite_point(p)) {
            const double c[3] = {p.x, p.y, p.z};
            code = 0;
            for (int d = 0; d < 3; ++d) {
                // Finite and clamped to [0, kCells] before the integer conversion.
                const double cell = std::min(kCells, std::max(0.0, (c[d] - lo[d]) * scale[d]));
                code |= spread_bits_3d(static_cast<std::uint64_t>(cell)) << d;
            }
        }
        keyed.emplace_back(code, row);
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = keyed[k].second;
}
