/*
 * Computes how many plane samples suffice from the best support so far, and returns
 * kUnlimitedIterations whenever the ratio or its logarithm falls outside a usable range.
 */
#include "flatvote/iteration_limit.hpp"

#include <cmath>

namespace flatvote {

std::uint64_t adaptive_iteration_limit(std::uint64_t best, std::uint64_t active, float probability) {
    if (best > active || active < 3 || best < 3) return kUnlimitedIterations;
    const double w = static_cast<double>(best) / static_cast<double>(active);
    const double w3 = (w * w) * w;
    if (w3 <= 0.0) return kUnlimitedIterations;
    if (w3 >= 1.0) return 1;
    const double l = std::log1p(-w3);
    if (!std::isfinite(l) || !(l < 0.0)) return kUnlimitedIterations;
    double p = static_cast<double>(probability);
    if (p < 1e-9) {
        p = 1e-9;
    } else if (p > 0.999999) {
        p = 0.999999;
    }
    // Example: best 50 of active 100 gives w3 = 0.125 and l = log(0.875) ≈ -0.1335; with p = 0.01,
    // q ≈ 34.5, so the limit is 35.
    const double q = std::log(p) / l;
    if (!std::isfinite(q) || q < 1.0) return 1;
    const double c = std::ceil(q);
    // A count beyond the uint64 range cannot be converted; it means "no limit".
    if (c >= 18446744073709551616.0) return kUnlimitedIterations;
    return static_cast<std::uint64_t>(c);
}

}  // namespace flatvote
