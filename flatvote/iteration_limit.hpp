#pragma once

#include <cstdint>
#include <limits>

namespace flatvote {

constexpr std::uint64_t kUnlimitedIterations = std::numeric_limits<std::uint64_t>::max();

// Number of samples after which the search for a plane may stop, given the
// best support `best` among `active` points: enough samples that an all-inlier
// triple would have been drawn with chance 1 - probability. Computed in double.
std::uint64_t adaptive_iteration_limit(std::uint64_t best, std::uint64_t active, float probability);

}  // namespace flatvote
